#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/accel/Half.hpp"
#include "platform/accel/SmallProducts.hpp"
#include "platform/accel/WeightKernels.hpp"
#include "tests/support/EveryIsa.hpp"

using platform::accel::Isa;
using platform::accel::RowWeights;

namespace {

using Codec = RowWeights::Codec;

// Weights of one codec drawn from [-1, 1] (the integer codecs over their
// range), with their values as doubles; one spare element at each end, so
// a run can start off the buffer's alignment.
struct StoredRows {
    Codec codec;
    std::vector<float> f32;
    std::vector<std::uint16_t> f16;
    std::vector<std::int8_t> i8;
    std::vector<std::uint8_t> u8;
    std::vector<double> value;

    StoredRows(Codec c, std::size_t count, std::mt19937& rng) : codec(c), value(count + 2) {
        std::uniform_real_distribution<float> d(-1, 1);
        f32.resize(count + 2), f16.resize(count + 2), i8.resize(count + 2), u8.resize(count + 2);
        for (std::size_t i = 0; i < value.size(); ++i) {
            const float r = d(rng);
            f32[i] = r;
            f16[i] = platform::accel::floatToHalf(r);
            i8[i] = static_cast<std::int8_t>(std::lround(127 * r));
            u8[i] = static_cast<std::uint8_t>(std::lround(127.5f + 127 * r));
            value[i] = c == Codec::f32 ? r : c == Codec::f16 ? platform::accel::halfToFloat(f16[i]) : c == Codec::i8 ? i8[i] : u8[i];
        }
    }
    // Element i of the stored run.
    const void* at(std::size_t i) const {
        switch (codec) {
            case Codec::f32: return f32.data() + i;
            case Codec::f16: return f16.data() + i;
            case Codec::i8: return i8.data() + i;
            case Codec::u8: return u8.data() + i;
        }
        return nullptr;
    }
};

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
        const StoredRows stored(c.codec, c.N * ldw, rng);
        const std::vector<double>& value = stored.value;
        RowWeights w;
        w.codec = c.codec;
        w.ld = ldw;
        w.data = stored.at(0);
        if (c.scaled) w.scale = scale.data();
        if (c.zeroed) w.zero = zero.data();
        std::vector<float> out(c.M * ldo);
        for (auto& v : out) v = c.beta == 0 ? std::nanf("") : d(rng);
        const auto out0 = out;
        platform::accel::smallProducts(w, x.data(), ldx, c.M, c.N, c.K, c.beta, out.data(), ldo);
        if (parallel) {
            const auto serial = out;
            testsupport::forEachThreadCount([&](std::size_t threads) {
                out = out0;
                platform::accel::smallProductsParallel(w, x.data(), ldx, c.M, c.N, c.K, c.beta, out.data(), ldo);
                ASSERT_TRUE(std::memcmp(out.data(), serial.data(), out.size() * sizeof(float)) == 0)
                    << c.M << "x" << c.N << "x" << c.K << " on " << threads << " threads";
            });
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

// Each instruction set the CPU has: the kernels of AVX-512, AVX2 or NEON, and
// the portable loop; the split over the pool at every width.
TEST(SmallProducts, MatchTheDoublePrecisionProduct) {
    testsupport::forEachIsa([](Isa isa) {
        SCOPED_TRACE(platform::accel::isaName(isa));
        EXPECT_EQ(platform::accel::smallProductsActive(), isa != Isa::generic);
        checkRowProducts(false);
        checkRowProducts(true);
    });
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
    testsupport::forEachIsa([](Isa isa) {
        SCOPED_TRACE(platform::accel::isaName(isa));
        checkAttentionRows();
    });
}

namespace {

// float32's unit roundoff.
constexpr double kUnit = 0x1p-24;

// A float32 sum of n products in any order (each rounded or fused, the
// weights' zero points taken off in float32 first), then the row's scale
// and beta's term: within (n + 8) units of the magnitudes involved.
double productBound(std::size_t n, double magnitude) { return (static_cast<double>(n) + 8) * kUnit * magnitude + 1e-30; }

}  // namespace

// Every tail of the blocks: rows of x across the blocks of 7 and their
// passes (at most 5 on NEON, 3 on AVX2), rows of W across the blocks of 4
// and 8, depths across each step (4 and 8 on NEON, 8 on AVX2, 16 on
// AVX-512) and past two of them, with x, W and out off the vector alignment.
TEST(SmallProducts, EveryTailOfTheBlocksMatchesTheDoubleProduct) {
    const std::size_t ms[] = {1, 2, 3, 4, 5, 6, 7, 8, 12, 15};
    const std::size_t ns[] = {1, 2, 3, 4, 5, 7, 8, 9, 16, 17};
    std::vector<std::size_t> ks;
    for (std::size_t k = 0; k <= 17; ++k) ks.push_back(k);
    for (const std::size_t k : {31, 32, 33, 63, 64, 65}) ks.push_back(k);
    std::mt19937 rng(23);
    std::uniform_real_distribution<float> d(-1, 1);
    testsupport::forEachIsa([&](Isa isa) {
        for (const Codec codec : {Codec::f32, Codec::f16, Codec::i8, Codec::u8})
            for (const bool zeroed : {false, true})
                for (const std::size_t M : ms)
                    for (const std::size_t N : ns)
                        for (const std::size_t K : ks) {
                            const std::size_t ldx = K + 1, ldw = K + 3, ldo = N + 1;
                            const float beta = K % 3 == 0 ? 0.0f : 0.5f;
                            const StoredRows stored(codec, N * ldw, rng);
                            std::vector<float> xs(M * ldx + 1), scale(N), zero(N), outs(M * ldo + 1);
                            for (auto& v : xs) v = d(rng);
                            for (std::size_t n = 0; n < N; ++n) {
                                scale[n] = 0.5f + std::fabs(d(rng));
                                zero[n] = codec == Codec::u8 ? 128.0f + std::round(10 * d(rng))
                                          : codec == Codec::i8 ? std::round(5 * d(rng))
                                                               : 0.25f * std::round(4 * d(rng));
                            }
                            for (auto& v : outs) v = beta == 0 ? std::nanf("") : d(rng);
                            const auto outs0 = outs;
                            RowWeights w;
                            w.codec = codec;
                            w.ld = ldw;
                            w.data = stored.at(1);
                            w.scale = scale.data();
                            if (zeroed) w.zero = zero.data();
                            const float* x = xs.data() + 1;
                            float* out = outs.data() + 1;
                            platform::accel::smallProducts(w, x, ldx, M, N, K, beta, out, ldo);
                            for (std::size_t m = 0; m < M; ++m)
                                for (std::size_t n = 0; n < N; ++n) {
                                    double want = 0, magnitude = 0;
                                    for (std::size_t k = 0; k < K; ++k) {
                                        const double p = double(x[m * ldx + k]) * (stored.value[1 + n * ldw + k] - (zeroed ? zero[n] : 0.0));
                                        want += p;
                                        magnitude += std::fabs(p);
                                    }
                                    const double kept = beta == 0 ? 0.0 : double(beta) * outs0[1 + m * ldo + n];
                                    want = scale[n] * want + kept;
                                    ASSERT_NEAR(out[m * ldo + n], want, productBound(K, scale[n] * magnitude + std::fabs(kept)))
                                        << platform::accel::isaName(isa) << " codec " << int(codec) << (zeroed ? " zeroed " : " ") << M
                                        << "x" << N << "x" << K << " at " << m << "," << n;
                                }
                            // Nothing written between the rows of out or before it.
                            ASSERT_TRUE(std::memcmp(&outs[0], &outs0[0], sizeof(float)) == 0);
                            for (std::size_t m = 0; m < M; ++m)
                                ASSERT_TRUE(std::memcmp(&out[m * ldo + N], &outs0[1 + m * ldo + N], sizeof(float)) == 0);
                        }
    });
}

// Attention's row kernels at every tail of their blocks: row counts across
// the groups of 8 and 16 rows, lengths across each step and past two of the
// widest blocks (64 columns), rows and x off the vector alignment; the fp16
// and fp32 forms of the same values agree exactly.
TEST(SmallProducts, AttentionRowKernelsCoverEveryTail) {
    std::mt19937 rng(29);
    std::uniform_real_distribution<float> d(-1, 1);
    testsupport::forEachIsa([&](Isa isa) {
        for (const std::size_t rows : {0, 1, 2, 7, 8, 9, 15, 16, 17, 33})
            for (std::size_t cols = 0; cols <= 129; ++cols) {
                SCOPED_TRACE(std::string(platform::accel::isaName(isa)) + " " + std::to_string(rows) + "x" + std::to_string(cols));
                const std::size_t ld = cols + 1;
                std::vector<std::uint16_t> f16(rows * ld + 1);
                std::vector<float> f32(rows * ld + 1), xs(std::max(rows, cols) + 1);
                for (std::size_t i = 0; i < f16.size(); ++i) f32[i] = platform::accel::halfToFloat(f16[i] = platform::accel::floatToHalf(d(rng)));
                for (auto& v : xs) v = d(rng);
                const float* x = xs.data() + 1;
                std::vector<float> dots[2], sums[2];
                for (int half = 0; half < 2; ++half) {
                    RowWeights w;
                    w.codec = half ? Codec::f16 : Codec::f32;
                    w.data = half ? static_cast<const void*>(f16.data() + 1) : static_cast<const void*>(f32.data() + 1);
                    w.ld = ld;
                    dots[half].assign(rows + 2, -7.0f);
                    sums[half].assign(cols + 2, -7.0f);
                    platform::accel::rowDots(w, x, rows, cols, dots[half].data() + 1);
                    platform::accel::weightedRows(w, x, rows, cols, sums[half].data() + 1);
                    ASSERT_EQ(dots[half].front(), -7.0f);
                    ASSERT_EQ(dots[half].back(), -7.0f);
                    ASSERT_EQ(sums[half].front(), -7.0f);
                    ASSERT_EQ(sums[half].back(), -7.0f);
                }
                ASSERT_EQ(dots[0], dots[1]);
                ASSERT_EQ(sums[0], sums[1]);
                const float* v = f32.data() + 1;
                for (std::size_t r = 0; r < rows; ++r) {
                    double want = 0, magnitude = 0;
                    for (std::size_t c = 0; c < cols; ++c) {
                        want += double(x[c]) * v[r * ld + c];
                        magnitude += std::fabs(double(x[c]) * v[r * ld + c]);
                    }
                    ASSERT_NEAR(dots[0][1 + r], want, productBound(cols, magnitude)) << "row " << r;
                }
                for (std::size_t c = 0; c < cols; ++c) {
                    double want = 0, magnitude = 0;
                    for (std::size_t r = 0; r < rows; ++r) {
                        want += double(x[r]) * v[r * ld + c];
                        magnitude += std::fabs(double(x[r]) * v[r * ld + c]);
                    }
                    ASSERT_NEAR(sums[0][1 + c], want, productBound(rows, magnitude)) << "column " << c;
                }
            }
    });
}
