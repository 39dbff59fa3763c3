#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/accel/Half.hpp"
#include "platform/accel/WeightKernels.hpp"
#include "tests/support/EveryIsa.hpp"
#include "tests/support/RandomValues.hpp"

namespace a = platform::accel;
using platform::accel::Isa;

namespace {

// Longest run checked: past two of the widest step (64 floats of AVX-512's
// four accumulators; NEON's eight take 32) and its one-vector tail.
constexpr std::size_t kLongest = 129;
// Element offsets of the runs from their buffers' (aligned) starts.
constexpr std::size_t kOffsets[] = {0, 1, 3};

// A float32 sum of products in any order, with each product rounded or
// fused: |error| <= (n + 1) * 2^-24 * sum |w x| (the conversions are exact).
double dotBound(std::size_t n, double magnitude) { return (static_cast<double>(n) + 1) * 0x1p-24 * magnitude + 1e-30; }

struct Runs {
    std::vector<float> x, f;
    std::vector<std::uint16_t> h;
    std::vector<std::int8_t> q;
    std::vector<std::uint8_t> u;
};

Runs randomRuns(std::size_t count) {
    Runs r;
    r.x = testsupport::randomValues(count, 3);
    r.f = testsupport::randomValues(count, 4, 2.0f);
    std::mt19937 g(9);
    for (std::size_t i = 0; i < count; ++i) {
        r.h.push_back(a::floatToHalf(r.f[i]));
        r.q.push_back(static_cast<std::int8_t>(static_cast<int>(g() % 256) - 128));
        r.u.push_back(static_cast<std::uint8_t>(g() % 256));
    }
    return r;
}

template <class W, class Value>
void expectDot(float (*dot)(const W*, const float*, std::size_t) noexcept, const W* w, const float* x, std::size_t n,
               Value value, const char* what) {
    double want = 0, magnitude = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double p = static_cast<double>(value(w[i])) * x[i];
        want += p;
        magnitude += std::fabs(p);
    }
    EXPECT_NEAR(dot(w, x, n), want, dotBound(n, magnitude)) << what;
}

}  // namespace

// Every length up to past two full steps, at offsets off the vector
// alignment, on every path, against double sums.
TEST(WeightKernels, DotsMatchDoubleSumsAtEveryLengthAndOffset) {
    const Runs r = randomRuns(kLongest + 8);
    testsupport::forEachIsa([&](Isa isa) {
        for (const std::size_t off : kOffsets)
            for (std::size_t n = 0; n <= kLongest; ++n) {
                SCOPED_TRACE(std::string(a::isaName(isa)) + " n=" + std::to_string(n) + " offset=" + std::to_string(off));
                // w and x off by different amounts, so neither lines up with the other.
                const float* x = r.x.data() + (off + 1) % 4;
                expectDot(&a::dotFloat, r.f.data() + off, x, n, [](float v) { return v; }, "fp32");
                expectDot(&a::dotHalf, r.h.data() + off, x, n, [](std::uint16_t v) { return a::halfToFloat(v); }, "fp16");
                expectDot(&a::dotInt8, r.q.data() + off, x, n, [](std::int8_t v) { return float(v); }, "int8");
                expectDot(&a::dotUint8, r.u.data() + off, x, n, [](std::uint8_t v) { return float(v); }, "uint8");
            }
    });
}

// Expansion rounds as the portable loop does (scale * (q - zero), no fused
// form) and writes exactly n values.
TEST(WeightKernels, ExpansionsGiveThePortableBitsAtEveryLengthAndOffset) {
    const Runs r = randomRuns(kLongest + 8);
    const float sentinel = -12345.0f;
    testsupport::forEachIsa([&](Isa isa) {
        for (const std::size_t off : kOffsets)
            for (std::size_t n = 0; n <= kLongest; ++n) {
                SCOPED_TRACE(std::string(a::isaName(isa)) + " n=" + std::to_string(n) + " offset=" + std::to_string(off));
                std::vector<float> out(n + 8, sentinel);
                float* dst = out.data() + (off + 2) % 4;
                const auto check = [&](const char* what, auto want) {
                    for (std::size_t i = 0; i < n; ++i) {
                        const float w = want(i);
                        ASSERT_EQ(std::memcmp(&dst[i], &w, sizeof(float)), 0) << what << " at " << i;
                    }
                    for (float* p = dst + n; p < out.data() + out.size(); ++p) ASSERT_EQ(*p, sentinel) << what << " past the end";
                };
                a::expandHalf(r.h.data() + off, n, dst);
                check("fp16", [&](std::size_t i) { return a::halfToFloat(r.h[off + i]); });
                a::expandInt8(r.q.data() + off, n, 0.37f, 2.5f, dst);
                check("int8", [&](std::size_t i) { return 0.37f * (float(r.q[off + i]) - 2.5f); });
                a::expandUint8(r.u.data() + off, n, 0.011f, 127.25f, dst);
                check("uint8", [&](std::size_t i) { return 0.011f * (float(r.u[off + i]) - 127.25f); });
            }
    });
}

// Every fp16 pattern (zeros, subnormals, infinities, NaNs) expands to the
// bits of the scalar conversion on every path.
TEST(WeightKernels, EveryHalfPatternExpandsToTheScalarBits) {
    std::vector<std::uint16_t> all(65536);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint16_t>(i);
    testsupport::forEachIsa([&](Isa isa) {
        SCOPED_TRACE(a::isaName(isa));
        std::vector<float> out(all.size());
        a::expandHalf(all.data(), all.size(), out.data());
        for (std::size_t i = 0; i < all.size(); ++i) {
            const float want = a::halfToFloat(all[i]);
            ASSERT_EQ(std::memcmp(&out[i], &want, sizeof(float)), 0) << std::hex << i;
        }
    });
}

namespace {

// dst[i] = the next value when bit i of bits is set, else 0, for i < n.
template <class Value>
std::vector<float> spreadReference(std::uint64_t bits, std::size_t n, Value value) {
    std::vector<float> out(n, 0.0f);
    for (std::size_t i = 0, j = 0; i < n; ++i)
        if ((bits >> i) & 1u) out[i] = value(j++);
    return out;
}

}  // namespace

// Every length of a mask word, masks dense, sparse and empty, values read
// right up to the last one or with room past it, at unaligned addresses;
// nothing is written past n.
TEST(WeightKernels, SpreadsMatchTheReferenceAtEveryLength) {
    std::mt19937_64 g(17);
    std::vector<std::uint64_t> masks = {0, ~std::uint64_t{0}, 0x5555555555555555u, 0x8000000000000001u};
    for (int i = 0; i < 6; ++i) masks.push_back(i % 2 ? g() & g() : g() | g());
    const auto f = testsupport::randomValues(80, 21);
    std::vector<std::uint16_t> h(80);
    std::vector<std::int8_t> q(80);
    for (std::size_t i = 0; i < 80; ++i) {
        h[i] = a::floatToHalf(f[i]);
        q[i] = static_cast<std::int8_t>(static_cast<int>(i * 29 % 256) - 128);
    }
    const float sentinel = -777.0f;
    testsupport::forEachIsa([&](Isa isa) {
        for (const std::uint64_t bits : masks)
            for (std::size_t n = 0; n <= 64; ++n)
                for (const std::size_t off : {std::size_t{0}, std::size_t{1}}) {
                    SCOPED_TRACE(std::string(a::isaName(isa)) + " n=" + std::to_string(n) + " offset=" + std::to_string(off));
                    const std::uint64_t used = n < 64 ? bits & ((std::uint64_t{1} << n) - 1) : bits;
                    const auto count = static_cast<std::size_t>(__builtin_popcountll(used));
                    for (const std::size_t extra : {std::size_t{0}, std::size_t{9}}) {
                        std::vector<float> out(n + 8, sentinel);
                        float* dst = out.data() + 1 - off;
                        const auto check = [&](const std::vector<float>& want) {
                            for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(dst[i], want[i]) << "at " << i;
                            for (float* p = dst + n; p < out.data() + out.size(); ++p) ASSERT_EQ(*p, sentinel) << "past the end";
                        };
                        EXPECT_EQ(a::spreadFloat(f.data() + off, count + extra, bits, n, dst), count);
                        check(spreadReference(used, n, [&](std::size_t j) { return f[off + j]; }));
                        EXPECT_EQ(a::spreadHalf(h.data() + off, count + extra, bits, n, dst), count);
                        check(spreadReference(used, n, [&](std::size_t j) { return a::halfToFloat(h[off + j]); }));
                        EXPECT_EQ(a::spreadInt8(q.data() + off, count + extra, bits, n, 0.25f, -3.0f, dst), count);
                        check(spreadReference(used, n, [&](std::size_t j) { return 0.25f * (float(q[off + j]) + 3.0f); }));
                    }
                    // In place from the run's end, as sparse rows are unpacked.
                    std::vector<float> run(n + 2, sentinel);
                    std::copy(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(count),
                              run.begin() + 1 + static_cast<std::ptrdiff_t>(n - count));
                    EXPECT_EQ(a::spreadFloat(run.data() + 1 + (n - count), count, bits, n, run.data() + 1), count);
                    const auto want = spreadReference(used, n, [&](std::size_t j) { return f[j]; });
                    for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(run[1 + i], want[i]) << "in place at " << i;
                    EXPECT_EQ(run[0], sentinel);
                    EXPECT_EQ(run[n + 1], sentinel);
                }
    });
}
