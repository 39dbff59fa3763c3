/*
 * Computes SipHash with selectable round counts and supplies the key it runs under. A
 * default-constructed KeyedHash copies the key that processKey draws once through drawKey; sipHash
 * mixes it into four state words, absorbs the input eight bytes at a time and folds the state into
 * 64 bits. Hashes under the process key differ between runs, so they must not be stored.
 */
#include "platform/system/KeyedHash.hpp"

#include <sys/random.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>

namespace platform::system {

namespace {

// b must lie between 1 and 63, because shifting a 64-bit value by 64 is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int b) noexcept { return (x << b) | (x >> (64 - b)); }

struct State {
    std::uint64_t v0, v1, v2, v3;
    void round() noexcept {
        v0 += v1;
        v1 = rotl(v1, 13);
        v1 ^= v0;
        v0 = rotl(v0, 32);
        v2 += v3;
        v3 = rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = rotl(v1, 17);
        v1 ^= v2;
        v2 = rotl(v2, 32);
    }
};

// n may be at most 8. The bytes 01 02 give 0x0201, and the places not filled stay zero.
std::uint64_t littleEndian(const unsigned char* p, std::size_t n) noexcept {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
}

KeyedHash::Key drawKey() noexcept {
    KeyedHash::Key key{};
    auto* out = reinterpret_cast<unsigned char*>(key.data());
    std::size_t got = 0;
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal; both go round
    // again for the rest, while another error leaves for the fallbacks.
    while (got < sizeof key) {
        const ssize_t n = getrandom(out + got, sizeof key - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
        else if (n < 0 && errno != EINTR) break;
    }
    if (got == sizeof key) return key;
    // A kernel without getrandom: its device, and failing that the clock and
    // an address, which still differ between processes.
    std::ifstream urandom("/dev/urandom", std::ios::binary);
    if (urandom.read(reinterpret_cast<char*>(out), sizeof key)) return key;
    // Mixed in by XOR, so bytes that the earlier sources did deliver still count.
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    key[0] ^= now * 0x9E3779B97F4A7C15ull;
    key[1] ^= reinterpret_cast<std::uintptr_t>(&key) ^ rotl(now, 29);
    return key;
}

}  // namespace

KeyedHash::KeyedHash() noexcept : key_(processKey()) {}

const KeyedHash::Key& KeyedHash::processKey() noexcept {
    // A static local is initialised once even when several threads arrive together, so they all
    // see the same key.
    static const Key key = drawKey();
    return key;
}

template <int CompressionRounds, int FinalizationRounds>
std::uint64_t KeyedHash::sipHash(const Key& key, const void* data, std::size_t size) noexcept {
    State s{key[0] ^ 0x736f6d6570736575ull, key[1] ^ 0x646f72616e646f6dull, key[0] ^ 0x6c7967656e657261ull,
            key[1] ^ 0x7465646279746573ull};
    const auto* p = static_cast<const unsigned char*>(data);
    const std::size_t whole = size & ~std::size_t{7};
    for (std::size_t i = 0; i < whole; i += 8) {
        std::uint64_t m;
        // Copied rather than read through a cast pointer, since the input may be unaligned.
        std::memcpy(&m, p + i, 8);
        if constexpr (std::endian::native == std::endian::big) m = littleEndian(p + i, 8);
        s.v3 ^= m;
        for (int r = 0; r < CompressionRounds; ++r) s.round();
        s.v0 ^= m;
    }
    // The last word holds the 0 to 7 left-over bytes and, in its top byte, the size modulo 256.
    // For 13 bytes that is five bytes of tail under 0x0d. The size keeps "a" apart from "a"
    // followed by a zero byte, whose tails are equal.
    const std::uint64_t last = (static_cast<std::uint64_t>(size) << 56) | littleEndian(p + whole, size - whole);
    s.v3 ^= last;
    for (int r = 0; r < CompressionRounds; ++r) s.round();
    s.v0 ^= last;
    s.v2 ^= 0xff;
    for (int r = 0; r < FinalizationRounds; ++r) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// The template body is visible only here, so another pair of round counts needs its own
// instantiation to link.
template std::uint64_t KeyedHash::sipHash<1, 3>(const Key&, const void*, std::size_t) noexcept;
template std::uint64_t KeyedHash::sipHash<2, 4>(const Key&, const void*, std::size_t) noexcept;

}  // namespace platform::system
