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
// a double-precision sum: edges of the 4 x 7 and 8 x 1 blocks, rows of x
// split into equal blocks, depths off the 16-lane step and over several
// passes along K, N over several cached tiles, strides, per-row scales and
// zero points, no depth at all, beta (0 must not read out, which starts as
// NaN there). The split over the pool gives the same bits as the calling
// thread alone.
void checkRowProducts(bool parallel) {
    const RowCase cases[] = {
        {Codec::f32, 1, 1, 1, 0, false, false, 0},     {Codec::f32, 1, 37, 100, 3, false, false, 1},
        {Codec::f16, 1, 8, 16, 0, false, false, 0},    {Codec::f16, 7, 13, 33, 1, false, false, 0.5f},
        {Codec::i8, 14, 130, 1024, 0, true, false, 0}, {Codec::i8, 6, 5, 17, 2, true, true, 1},
        {Codec::u8, 13, 9, 31, 0, true, true, 0},      {Codec::f16, 47, 260, 70, 0, false, false, 0},
        {Codec::f32, 2, 4, 15, 4, true, false, 0},     {Codec::u8, 1, 300, 640, 0, true, true, 1},
        {Codec::f16, 14, 203, 1030, 1, true, false, 0.5f}, {Codec::i8, 9, 101, 2100, 0, true, true, 0},
        {Codec::f32, 8, 50, 4100, 2, false, false, 1},  {Codec::u8, 20, 97, 1024, 0, true, true, 0},
        {Codec::i8, 5, 7, 0, 1, true, false, 1},
        // Row counts whose even split into blocks of at most 7 would leave one row over.
        {Codec::f16, 43, 37, 130, 0, false, false, 0},  {Codec::i8, 50, 29, 17, 1, true, true, 0.5f},
        {Codec::f32, 64, 21, 40, 0, false, false, 0},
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
        platform::accel::smallProducts(w, x.data(), ldx, c.M, c.N, c.K, c.beta, out.data(), ldo);
        if (parallel) {
            const auto serial = out;
            out = out0;
            platform::accel::smallProductsParallel(w, x.data(), ldx, c.M, c.N, c.K, c.beta, out.data(), ldo);
            ASSERT_TRUE(std::memcmp(out.data(), serial.data(), out.size() * sizeof(float)) == 0) << c.M << "x" << c.N << "x" << c.K;
        }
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

// Each instruction set the CPU has: the kernels of AVX-512 and of AVX2, and the portable loop.
TEST(SmallProducts, MatchTheDoublePrecisionProduct) {
    for (const Isa isa : {Isa::avx512, Isa::avx2}) {
        if (static_cast<int>(isa) > static_cast<int>(platform::accel::cpuIsa())) continue;
        SCOPED_TRACE(platform::accel::isaName(isa));
        platform::accel::overrideIsa(isa);
        EXPECT_TRUE(platform::accel::smallProductsActive());
        checkRowProducts(false);
        checkRowProducts(true);
    }
    platform::accel::overrideIsa(Isa::generic);
    EXPECT_FALSE(platform::accel::smallProductsActive());
    checkRowProducts(false);
    platform::accel::overrideIsa(std::nullopt);
}

namespace {

// Attention's two row kernels against double sums over rows of fp16 values
// held as fp16 and as fp32: the two forms must agree exactly (attention
// over an fp16 cache reads either), with nothing written past N or C.
void checkAttentionRows() {
    struct Shape {
        std::size_t rows, cols, pad;
    };
    const Shape shapes[] = {{1, 64, 0}, {16, 64, 0}, {37, 20, 3}, {512, 64, 0}, {301, 130, 2}, {5, 1, 0}};
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> d(-1, 1);
    for (const auto& s : shapes) {
        const std::size_t ld = s.cols + s.pad;
        std::vector<std::uint16_t> f16(s.rows * ld);
        std::vector<float> f32(s.rows * ld), x(std::max(s.rows, s.cols));
        for (std::size_t i = 0; i < f16.size(); ++i) f32[i] = platform::accel::halfToFloat(f16[i] = platform::accel::floatToHalf(d(rng)));
        for (auto& v : x) v = d(rng);
        std::vector<float> dots[2], sums[2];
        for (int half = 0; half < 2; ++half) {
            RowWeights w;
            w.codec = half ? Codec::f16 : Codec::f32;
            w.data = half ? static_cast<const void*>(f16.data()) : static_cast<const void*>(f32.data());
            w.ld = ld;
            dots[half].assign(s.rows + 1, -7.0f);
            sums[half].assign(s.cols + 1, -7.0f);
            platform::accel::rowDots(w, x.data(), s.rows, s.cols, dots[half].data());
            platform::accel::weightedRows(w, x.data(), s.rows, s.cols, sums[half].data());
            EXPECT_EQ(dots[half][s.rows], -7.0f);
            EXPECT_EQ(sums[half][s.cols], -7.0f);
        }
        EXPECT_EQ(dots[0], dots[1]) << s.rows << "x" << s.cols;
        EXPECT_EQ(sums[0], sums[1]) << s.rows << "x" << s.cols;
        for (std::size_t r = 0; r < s.rows; ++r) {
            double want = 0, mag = 0;
            for (std::size_t c = 0; c < s.cols; ++c) {
                want += double(x[c]) * f32[r * ld + c];
                mag += std::fabs(double(x[c]) * f32[r * ld + c]);
            }
            ASSERT_NEAR(dots[0][r], want, 1e-5 * (mag + 1)) << s.rows << "x" << s.cols << " row " << r;
        }
        for (std::size_t c = 0; c < s.cols; ++c) {
            double want = 0, mag = 0;
            for (std::size_t r = 0; r < s.rows; ++r) {
                want += double(x[r]) * f32[r * ld + c];
                mag += std::fabs(double(x[r]) * f32[r * ld + c]);
            }
            ASSERT_NEAR(sums[0][c], want, 1e-5 * (mag + 1)) << s.rows << "x" << s.cols << " column " << c;
        }
    }
}

}  // namespace

TEST(SmallProducts, AttentionRowKernelsMatchDoubleSumsInBothForms) {
    for (const Isa isa : {Isa::avx512, Isa::avx2, Isa::generic}) {
        if (static_cast<int>(isa) > static_cast<int>(platform::accel::cpuIsa())) continue;
        SCOPED_TRACE(platform::accel::isaName(isa));
        platform::accel::overrideIsa(isa);
        checkAttentionRows();
    }
    platform::accel::overrideIsa(std::nullopt);
}
