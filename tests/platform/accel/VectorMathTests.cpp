#include "platform/accel/VectorMath.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/EveryIsa.hpp"

namespace {

using platform::accel::Isa;
using platform::accel::VectorFunction;

// The exact value, in double (the sigmoid forms as x / (1 + e^-v), which
// keeps its digits where 1 + tanh would cancel).
double exact(VectorFunction f, double x) {
    switch (f) {
        case VectorFunction::exp: return std::exp(x);
        case VectorFunction::erf: return std::erf(x);
        case VectorFunction::tanh: return std::tanh(x);
        case VectorFunction::sigmoid: return 1.0 / (1.0 + std::exp(-x));
        case VectorFunction::silu: return x / (1.0 + std::exp(-x));
        case VectorFunction::geluExact: return 0.5 * x * std::erfc(-x / std::sqrt(2.0));
        case VectorFunction::geluTanh: {
            const double u = 0.79788456080286536 * (x + 0.044715 * x * x * x);
            return x / (1.0 + std::exp(-2.0 * u));
        }
        case VectorFunction::geluSigmoid: return x / (1.0 + std::exp(-1.702 * x));
        case VectorFunction::elu: return x > 0 ? x : std::expm1(x);
    }
    return 0;
}

// |got - want| in units of the last place of want as a float (subnormal
// spacing below the normal range); infinities and NaN must match.
double ulpsOff(float got, double want) {
    if (std::isnan(want) || std::isnan(got)) return std::isnan(want) && std::isnan(got) ? 0 : INFINITY;
    constexpr double kMax = std::numeric_limits<float>::max();
    if (std::isinf(got)) return std::fabs(want) > kMax && std::signbit(want) == std::signbit(got) ? 0 : INFINITY;
    int e = 0;
    std::frexp(std::min(std::fabs(want), kMax), &e);
    return std::fabs(static_cast<double>(got) - want) / std::ldexp(1.0, std::max(e - 24, -149));
}

// Inputs: a stride through every float bit pattern (both signs, subnormals,
// the extremes), and the edges of each function's pieces.
std::vector<float> sweep() {
    std::vector<float> x;
    for (std::uint64_t bits = 0; bits < (1ull << 32); bits += 40009) {
        float v;
        const auto b = static_cast<std::uint32_t>(bits);
        std::memcpy(&v, &b, sizeof v);
        x.push_back(v);
    }
    for (float v = -30.0f; v <= 30.0f; v += 0.00731f) x.push_back(v);
    const float inf = std::numeric_limits<float>::infinity();
    for (float v : {0.0f, -0.0f, inf, -inf, std::numeric_limits<float>::quiet_NaN(), 1e-45f, -1e-45f, 1.1754944e-38f,
                    -1.1754944e-38f, 3.4028235e38f, -3.4028235e38f, 88.72f, 88.73f, -87.34f, -103.97f, -104.0f, -150.0f,
                    0.625f, -0.625f, 0.875f, -0.875f, 3.92f, 9.02f, -9.02f, 14.5f, -14.5f, 0.34657359f, -0.34657359f})
        x.push_back(v);
    return x;
}

struct Bound {
    VectorFunction f;
    const char* name;
    double ulps;
};

// Above the largest errors measured over every float on AVX2 and on the
// portable path (exp 1.02, erf 1.64, tanh 1.33, sigmoid 2.40, silu 3.39,
// gelu 5.64 and 6.39, gelu tanh 3.40, gelu sigmoid 3.37, elu 1.43).
constexpr Bound kBounds[] = {
    {VectorFunction::exp, "exp", 1.5},            {VectorFunction::erf, "erf", 2.0},
    {VectorFunction::tanh, "tanh", 2.0},          {VectorFunction::sigmoid, "sigmoid", 3.0},
    {VectorFunction::silu, "silu", 4.0},          {VectorFunction::geluExact, "gelu", 7.0},
    {VectorFunction::geluTanh, "gelu tanh", 4.0}, {VectorFunction::geluSigmoid, "gelu sigmoid", 4.0},
    {VectorFunction::elu, "elu", 2.0},
};

// Every path this CPU has.
std::vector<Isa> paths() { return testsupport::everyIsa(); }

struct IsaScope {
    explicit IsaScope(Isa isa) { platform::accel::overrideIsa(isa); }
    ~IsaScope() { platform::accel::overrideIsa(std::nullopt); }
    IsaScope(const IsaScope&) = delete;
    IsaScope& operator=(const IsaScope&) = delete;
};

TEST(VectorMath, EveryFunctionIsWithinItsBoundOfTheExactValueOnEveryPath) {
    const std::vector<float> x = sweep();
    std::vector<float> y(x.size());
    for (Isa isa : paths()) {
        const IsaScope scope(isa);
        ASSERT_EQ(platform::accel::vectorMathIsa(), isa);
        for (const auto& b : kBounds) {
            platform::accel::applyFunction(b.f, x.data(), y.data(), x.size(), 1.0f);
            double worst = 0;
            float at = 0;
            for (std::size_t i = 0; i < x.size(); ++i) {
                const double e = ulpsOff(y[i], exact(b.f, x[i]));
                if (e > worst) worst = e, at = x[i];
            }
            EXPECT_LE(worst, b.ulps) << b.name << " on " << platform::accel::isaName(isa) << " at " << at;
        }
    }
}

// An element's bits do not depend on where it falls: the runs a split over
// any number of threads would make give the bits of the whole array.
TEST(VectorMath, AValueGivesTheSameBitsWhereverItFallsInTheArray) {
    std::vector<float> x;
    for (int i = 0; i < 203; ++i) x.push_back(static_cast<float>(i) * 0.173f - 17.0f);
    for (Isa isa : paths()) {
        const IsaScope scope(isa);
        for (const auto& b : kBounds) {
            std::vector<float> whole(x.size()), parts(x.size());
            platform::accel::applyFunction(b.f, x.data(), whole.data(), x.size(), 0.5f);
            for (std::size_t piece : {1u, 3u, 7u, 13u, 17u, 64u}) {
                for (std::size_t i = 0; i < x.size(); i += piece)
                    platform::accel::applyFunction(b.f, x.data() + i, parts.data() + i, std::min(piece, x.size() - i), 0.5f);
                EXPECT_EQ(std::memcmp(whole.data(), parts.data(), x.size() * sizeof(float)), 0)
                    << b.name << " in pieces of " << piece << " on " << platform::accel::isaName(isa);
            }
            // In place gives the same.
            std::vector<float> inPlace = x;
            platform::accel::applyFunction(b.f, inPlace.data(), inPlace.data(), inPlace.size(), 0.5f);
            EXPECT_EQ(std::memcmp(whole.data(), inPlace.data(), x.size() * sizeof(float)), 0) << b.name;
        }
    }
}

TEST(VectorMath, EluScalesByAlpha) {
    const std::vector<float> x{-3.0f, -0.2f, -1e-6f, 0.0f, 2.5f};
    std::vector<float> y(x.size());
    platform::accel::applyFunction(VectorFunction::elu, x.data(), y.data(), x.size(), 0.25f);
    for (std::size_t i = 0; i < x.size(); ++i)
        EXPECT_NEAR(y[i], x[i] > 0 ? x[i] : 0.25 * std::expm1(static_cast<double>(x[i])), 1e-7 * std::fabs(y[i]) + 1e-12) << x[i];
}

// Softmax rows: exponentials of the row less its top (the difference
// exact), and their sum, at
// every length about the lane counts; a strided softmax's columns likewise.
TEST(VectorMath, ShiftedExponentialsAndTheirSums) {
    for (Isa isa : paths()) {
        const IsaScope scope(isa);
        for (std::size_t n : {1u, 3u, 4u, 8u, 15u, 16u, 17u, 100u, 1501u}) {
            std::vector<float> a(n), out(n), top(n);
            for (std::size_t i = 0; i < n; ++i) a[i] = std::sin(static_cast<float>(i)) * 30.0f - (i % 7 == 0 ? 1e30f : 0.0f);
            const float m = *std::max_element(a.begin(), a.end());
            double want = 0;
            for (float v : a) want += std::exp(static_cast<double>(v) - m);
            const double sum = platform::accel::exponentialsShifted(a.data(), m, out.data(), n);
            EXPECT_NEAR(sum, want, 1e-6 * want) << n;
            for (std::size_t i = 0; i < n; ++i) EXPECT_LE(ulpsOff(out[i], std::exp(static_cast<double>(a[i]) - m)), 1.5) << i;
            for (std::size_t i = 0; i < n; ++i) top[i] = a[i] + 1.0f;
            std::vector<double> sums(n, 2.0);
            platform::accel::exponentialsShiftedBy(a.data(), top.data(), out.data(), sums.data(), n);
            for (std::size_t i = 0; i < n; ++i) {
                EXPECT_LE(ulpsOff(out[i], std::exp(static_cast<double>(a[i]) - top[i])), 1.5) << i;
                EXPECT_EQ(sums[i], 2.0 + out[i]) << i;
            }
        }
    }
}

// Rows of every length about the lanes (8 a step on NEON, 16 on AVX-512)
// from unaligned addresses: each value within its bound of exp(a - top),
// the sum within 1e-6 of the double-precision one, whatever the tail.
TEST(VectorMath, ShiftedExponentialsAtEveryTailLengthAndAlignment) {
    for (Isa isa : paths()) {
        const IsaScope scope(isa);
        for (std::size_t n = 0; n <= 40; ++n)
            for (std::size_t offset : {1u, 3u}) {
                std::vector<float> store(n + offset), out(n + offset), top(n + offset);
                float* a = store.data() + offset;
                for (std::size_t i = 0; i < n; ++i) a[i] = std::cos(static_cast<float>(i) * 0.9f) * 40.0f;
                const float m = n ? *std::max_element(a, a + n) : 0.0f;
                double want = 0;
                for (std::size_t i = 0; i < n; ++i) want += std::exp(static_cast<double>(a[i]) - m);
                EXPECT_NEAR(platform::accel::exponentialsShifted(a, m, out.data() + offset, n), want, 1e-6 * want)
                    << platform::accel::isaName(isa) << " " << n << "+" << offset;
                for (std::size_t i = 0; i < n; ++i)
                    ASSERT_LE(ulpsOff(out[offset + i], std::exp(static_cast<double>(a[i]) - m)), 1.5) << n << " at " << i;
                for (std::size_t i = 0; i < n; ++i) top[offset + i] = a[i] + static_cast<float>(i % 3);
                std::vector<double> sums(n + 1, 0.5);
                platform::accel::exponentialsShiftedBy(a, top.data() + offset, out.data() + offset, sums.data() + 1, n);
                EXPECT_EQ(sums[0], 0.5);
                for (std::size_t i = 0; i < n; ++i) {
                    ASSERT_LE(ulpsOff(out[offset + i], std::exp(static_cast<double>(a[i]) - top[offset + i])), 1.5) << n << " at " << i;
                    ASSERT_EQ(sums[1 + i], 0.5 + out[offset + i]) << n << " at " << i;
                }
            }
    }
}

// On aarch64 the NEON path is the portable one's algorithm on the same
// registers, two vectors a step: the same bits for every value, and the
// same sums.
TEST(VectorMath, NeonGivesThePortableBits) {
    const std::vector<Isa> all = paths();
    if (std::find(all.begin(), all.end(), Isa::neon) == all.end()) GTEST_SKIP() << "no NEON on this CPU";
    const std::vector<float> x = sweep();
    for (const auto& b : kBounds) {
        std::vector<float> portable(x.size()), neon(x.size());
        {
            const IsaScope scope(Isa::generic);
            platform::accel::applyFunction(b.f, x.data(), portable.data(), x.size(), 0.75f);
        }
        {
            const IsaScope scope(Isa::neon);
            platform::accel::applyFunction(b.f, x.data(), neon.data(), x.size(), 0.75f);
        }
        EXPECT_EQ(std::memcmp(portable.data(), neon.data(), x.size() * sizeof(float)), 0) << b.name;
    }
    for (std::size_t n : {1u, 7u, 8u, 9u, 33u, 1001u}) {
        std::vector<float> a(n), out(n);
        for (std::size_t i = 0; i < n; ++i) a[i] = std::sin(static_cast<float>(i)) * 30.0f;
        double sums[2];
        for (int k = 0; k < 2; ++k) {
            const IsaScope scope(k ? Isa::neon : Isa::generic);
            sums[k] = platform::accel::exponentialsShifted(a.data(), 30.0f, out.data(), n);
        }
        EXPECT_EQ(sums[0], sums[1]) << n;
    }
}

}  // namespace
