#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "platform/accel/Half.hpp"
#include "platform/accel/SmallProducts.hpp"
#include "platform/accel/WeightKernels.hpp"

using platform::accel::Isa;
using platform::accel::RowWeights;

namespace {

using Codec = RowWeights::Codec;

struct RowCase {
    Codec codec;
    std::size_t M, N, K;
    std::size_t pad;  // extra elements per row of x, W and out
    bool scaled, zeroed;
    float beta;
};

// Weights of every codec, their values as doubles, and the product against
// a double-precision sum: edges of the 4 x 6 and 8 x 1 blocks, depths off
// the 16-lane step, strides, per-row scales and zero points, beta (0 must
// not read out, which starts as NaN there).
void checkRowProducts(bool parallel) {
    const RowCase cases[] = {
        {Codec::f32, 1, 1, 1, 0, false, false, 0},     {Codec::f32, 1, 37, 100, 3, false, false, 1},
        {Codec::f16, 1, 8, 16, 0, false, false, 0},    {Codec::f16, 7, 13, 33, 1, false, false, 0.5f},
        {Codec::i8, 14, 130, 1024, 0, true, false, 0}, {Codec::i8, 6, 5, 17, 2, true, true, 1},
        {Codec::u8, 13, 9, 31, 0, true, true, 0},      {Codec::f16, 47, 260, 70, 0, false, false, 0},
        {Codec::f32, 2, 4, 15, 4, true, false, 0},     {Codec::u8, 1, 300, 640, 0, true, true, 1},
    };
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> d(-1, 1);
    for (const auto& c : cases) {
        const std::size_t ldx = c.K + c.pad, ldw = c.K + c.pad, ldo = c.N + c.pad;
        std::vector<float> x(c.M * ldx), scale(c.N), zero(c.N);
        for (auto& v : x) v = d(rng);
        for (std::size_t n = 0; n < c.N; ++n) {
            scale[n] = 0.01f + 0.02f * std::fabs(d(rng));
            zero[n] = c.codec == Codec::u8 ? 128.0f + std::round(10 * d(rng)) : std::round(5 * d(rng));
        }
        std::vector<float> f32(c.N * ldw);
        std::vector<std::uint16_t> f16(c.N * ldw);
        std::vector<std::int8_t> i8(c.N * ldw);
        std::vector<std::uint8_t> u8(c.N * ldw);
        std::vector<double> value(c.N * ldw);
        for (std::size_t i = 0; i < value.size(); ++i) {
            const float r = d(rng);
            f32[i] = r;
            f16[i] = platform::accel::floatToHalf(r);
            i8[i] = static_cast<std::int8_t>(std::lround(127 * r));
            u8[i] = static_cast<std::uint8_t>(std::lround(127.5f + 127 * r));
            value[i] = c.codec == Codec::f32 ? r : c.codec == Codec::f16 ? platform::accel::halfToFloat(f16[i]) : c.codec == Codec::i8 ? i8[i] : u8[i];
        }
        RowWeights w;
        w.codec = c.codec;
        w.ld = ldw;
        w.data = c.codec == Codec::f32 ? static_cast<const void*>(f32.data())
                 : c.codec == Codec::f16 ? static_cast<const void*>(f16.data())
                 : c.codec == Codec::i8 ? static_cast<const void*>(i8.data()) : static_cast<const void*>(u8.data());
        if (c.scaled) w.scale = scale.data();
        if (c.zeroed) w.zero = zero.data();
        std::vector<float> out(c.M * ldo);
        for (auto& v : out) v = c.beta == 0 ? std::nanf("") : d(rng);
        const auto out0 = out;
        if (parallel) platform::accel::smallProductsParallel(w, x.data(), ldx, c.M, c.N, c.K, c.beta, out.data(), ldo);
        else platform::accel::smallProducts(w, x.data(), ldx, c.M, c.N, c.K, c.beta, out.data(), ldo);
        for (std::size_t m = 0; m < c.M; ++m) {
            for (std::size_t n = 0; n < c.N; ++n) {
                double want = 0, mag = 0;
                for (std::size_t k = 0; k < c.K; ++k) {
                    const double p = double(x[m * ldx + k]) * (value[n * ldw + k] - (c.zeroed ? zero[n] : 0.0));
                    want += p;
                    mag += std::fabs(p);
                }
                const double s = c.scaled ? scale[n] : 1.0;
                want = s * want + (c.beta == 0 ? 0.0 : c.beta * out0[m * ldo + n]);
                ASSERT_NEAR(out[m * ldo + n], want, 1e-5 * (mag * s + 1)) << c.M << "x" << c.N << "x" << c.K << " at " << m << "," << n;
            }
            for (std::size_t n = c.N; n < ldo; ++n) ASSERT_TRUE(std::memcmp(&out[m * ldo + n], &out0[m * ldo + n], sizeof(float)) == 0);
        }
    }
}

}  // namespace

TEST(SmallProducts, MatchTheDoublePrecisionProduct) {
    checkRowProducts(false);
    checkRowProducts(true);
    platform::accel::overrideIsa(Isa::generic);
    EXPECT_FALSE(platform::accel::smallProductsActive());
    checkRowProducts(false);
    platform::accel::overrideIsa(std::nullopt);
}
