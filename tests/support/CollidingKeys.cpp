/*
 * Makes string and integer keys that crowd one spot of a standard hash table, and times work on
 * them against ordinary keys. The string collisions come from running the hash's word mix
 * backwards: random mixed values are turned back into words until one and its top-bit twin both
 * read as plain text. The comparison sends both workloads through the same time-limited runner,
 * which puts the work on a thread of its own.
 */
#include "tests/support/CollidingKeys.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <unordered_map>

namespace testsupport {

namespace {

constexpr std::uint64_t kMul = 0xc6a4a7935bd1e995ull;  // libstdc++'s _Hash_bytes multiplier

// Inverse of an odd number modulo 2^64. For odd a, a * a is 1 modulo 8, so the start value is
// right in 3 bits and the steps raise that to 6, 12, 24, 48 and 96: six rounds cover all 64 bits.
constexpr std::uint64_t inverse(std::uint64_t a) {
    std::uint64_t x = a;  // Newton's iteration doubles the correct low bits each step
    for (int i = 0; i < 6; ++i) x *= 2 - a * x;
    return x;
}

// Shifting by 47 twice pushes every bit out of the 64, so applying this a second time undoes it;
// unmix relies on that.
constexpr std::uint64_t shiftMix(std::uint64_t v) { return v ^ (v >> 47); }

// The word whose mixed form is `mixed` (the mix is a bijection).
constexpr std::uint64_t unmix(std::uint64_t mixed) {
    constexpr std::uint64_t inv = inverse(kMul);
    return shiftMix(mixed * inv) * inv;
}

// The word's bytes when they are whole UTF-8 characters that every loader
// keeps as they are: printable ASCII other than blanks, quotes, '#' and
// backslashes, U+0080..U+02FF, and CJK ideographs (nothing NFC or a line
// split would change).
bool usable(std::uint64_t word, std::string& out) {
    unsigned char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(word >> (8 * i));
    // A character cut off by the end of the word fails here, so accepted words can be joined in
    // any order and stay valid UTF-8.
    auto continuation = [&](int i) { return i < 8 && b[i] >= 0x80 && b[i] <= 0xbf; };
    for (int i = 0; i < 8;) {
        const unsigned char c = b[i];
        if (c > 0x20 && c < 0x7f && c != '"' && c != '#' && c != '\\') {
            i += 1;
        } else if (c >= 0xc2 && c <= 0xcb && continuation(i + 1)) {
            i += 2;
        } else if (c >= 0xe4 && c <= 0xe9 && continuation(i + 1) && continuation(i + 2)) {
            i += 3;
        } else {
            return false;
        }
    }
    out.assign(reinterpret_cast<const char*>(b), 8);
    return true;
}

}  // namespace

std::vector<std::string> stdHashCollidingKeys(std::size_t count) {
    constexpr int pairs = 16;
    if (count > (std::size_t{1} << pairs)) throw std::invalid_argument("too many colliding keys asked for");
    std::string a, b;
    std::uint64_t state = 0x243f6a8885a308d3ull;
    for (;;) {
        state += 0x9E3779B97F4A7C15ull;  // splitmix64
        std::uint64_t x = state;
        x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
        x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
        x ^= x >> 31;
        // The two mixed words differ only in the top bit. Multiplying by an odd number keeps a
        // difference of 2^63 as it is, so the second word of a pair cancels what the first one
        // left in the hash.
        if (usable(unmix(x), a) && usable(unmix(x ^ (1ull << 63)), b)) break;
    }
    std::vector<std::string> keys;
    keys.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::string key;
        // Bit n of i picks pair n: i = 5 gives b pairs at 0 and 2 and a pairs elsewhere. Sixteen
        // pairs of 16 bytes make the 256.
        for (int bit = 0; bit < pairs; ++bit) key += ((i >> bit) & 1) ? b + b : a + a;
        keys.push_back(std::move(key));
    }
    return keys;
}

std::vector<std::string> ordinaryKeys(std::size_t count) {
    static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::vector<std::string> keys;
    keys.reserve(count);
    std::uint64_t state = 0x452821e638d01377ull;
    for (std::size_t i = 0; i < count; ++i) {
        std::string key = std::to_string(i);  // distinct whatever follows
        while (key.size() < 256) {
            state += 0x9E3779B97F4A7C15ull;  // splitmix64
            std::uint64_t x = state;
            x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
            x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
            x ^= x >> 31;
            key += alphabet[x % (sizeof alphabet - 1)];
        }
        keys.push_back(std::move(key));
    }
    return keys;
}

std::vector<std::int64_t> bucketCollidingIds(std::size_t count, bool reserved) {
    // The bucket count is taken from a table sized the same way as the one under test, since
    // reserving and growing may end at different counts. With 13 buckets the ids are 0, 13, 26 and
    // so on, all 0 modulo 13.
    std::unordered_map<std::int64_t, int> table;
    if (reserved) table.reserve(count);
    else
        for (std::size_t i = 0; i < count; ++i) table.emplace(static_cast<std::int64_t>(i), 0);
    const auto buckets = static_cast<std::int64_t>(table.bucket_count());
    std::vector<std::int64_t> ids;
    ids.reserve(count);
    for (std::size_t i = 0; i < count; ++i) ids.push_back(static_cast<std::int64_t>(i) * buckets);
    return ids;
}

void requireFinishesWithin(std::chrono::seconds limit, std::function<void()> work) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> finished = done->get_future();
    std::thread([done, work = std::move(work)] {
        try {
            work();
            done->set_value();
        } catch (...) {
            done->set_exception(std::current_exception());
        }
    }).detach();
    if (finished.wait_for(limit) == std::future_status::ready) {
        finished.get();  // rethrows the work's error
        return;
    }
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::fprintf(stderr, "%s.%s: still running after %lld s\n", test ? test->test_suite_name() : "?",
                 test ? test->name() : "?", static_cast<long long>(limit.count()));
    // _Exit runs no destructors or exit handlers, which the worker could still race with, and it
    // need not flush stdio, so the message is flushed first.
    std::fflush(nullptr);
    std::_Exit(1);
}

void requireNoSlowerThanOrdinary(const std::function<void()>& ordinary, const std::function<void()>& hostile,
                                 double factor, std::chrono::seconds limit) {
    using Clock = std::chrono::steady_clock;
    const auto timed = [limit](const std::function<void()>& work) {
        const auto start = Clock::now();
        requireFinishesWithin(limit, work);
        return std::chrono::duration<double>(Clock::now() - start).count();
    };
    const double ordinarySeconds = timed(ordinary);
    const double hostileSeconds = timed(hostile);
    // The added second absorbs noise when the ordinary run is very short: at 0.01 s and factor 4
    // the bound is 1.04 s.
    EXPECT_LE(hostileSeconds, factor * ordinarySeconds + 1.0)
        << "the hostile input took " << hostileSeconds << " s, the ordinary one of the same size " << ordinarySeconds
        << " s";
}

}  // namespace testsupport
