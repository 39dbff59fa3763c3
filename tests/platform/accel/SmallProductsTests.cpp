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
            value[i] = c == Codec::f32   ? r
                       : c == Codec::f16 ? platform::accel::halfToFloat(f16[i])
                       : c == Codec::i8  ? i8[i]
                                         : u8[i];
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

// float32's unit roundoff.
constexpr double kUnit = 0x1p-24;

// A float32 sum of n products in any order (each rounded or fused, the
// weights' zero points taken off in float32 first), then the row's scale
// and beta's term: within (n + 8) units of the magnitudes involved. Also
// held to the relative 1e-5 the kernels have always met, which is the
// tighter of the two at the depths of a few thousand.
double productBound(std::size_t n, double magnitude) {
    return std::min((static_cast<double>(n) + 8) * kUnit * magnitude + 1e-30, 1e-5 * (magnitude + 1));
}

// One product against the double-precision sum. x, W and out start
// `offset` elements into their buffers (off the vector alignment when
// odd); nothing is written before out, between its rows, or with beta 0
// read from it (it starts as NaN there). With `parallel`, the split over
// the pool gives the calling thread's bits at every width.
void checkProduct(const RowCase& c, std::mt19937& rng, bool parallel, std::size_t offset) {
    std::uniform_real_distribution<float> d(-1, 1);
    const std::size_t ldx = c.K + c.pad, ldw = c.K + c.pad, ldo = c.N + c.pad;
    std::vector<float> xs(c.M * ldx + offset), scale(c.N), zero(c.N);
    for (auto& v : xs) v = d(rng);
    for (std::size_t n = 0; n < c.N; ++n) {
        scale[n] = 0.01f + 0.02f * std::fabs(d(rng));
        zero[n] = c.codec == Codec::u8 ? 128.0f + std::round(10 * d(rng)) : std::round(5 * d(rng));
    }
    const StoredRows stored(c.codec, c.N * ldw + offset, rng);
    RowWeights w;
    w.codec = c.codec;
    w.ld = ldw;
    w.data = stored.at(offset);
    if (c.scaled) w.scale = scale.data();
    if (c.zeroed) w.zero = zero.data();
    std::vector<float> outs(c.M * ldo + offset);
    for (auto& v : outs) v = c.beta == 0 ? std::nanf("") : d(rng);
    const auto outs0 = outs;
    const float* x = xs.data() + offset;
    float* out = outs.data() + offset;
    const float* out0 = outs0.data() + offset;
    const std::string what = std::to_string(c.M) + "x" + std::to_string(c.N) + "x" + std::to_string(c.K) + " codec " +
                             std::to_string(int(c.codec)) + (c.zeroed ? " zeroed" : "") + " offset " + std::to_string(offset);
    platform::accel::smallProducts(w, x, ldx, c.M, c.N, c.K, c.beta, out, ldo);
    if (parallel) {
        const auto serial = outs;
        testsupport::forEachThreadCount([&](std::size_t threads) {
            outs = outs0;
            platform::accel::smallProductsParallel(w, x, ldx, c.M, c.N, c.K, c.beta, out, ldo);
            ASSERT_TRUE(std::memcmp(outs.data(), serial.data(), outs.size() * sizeof(float)) == 0)
                << what << " on " << threads << " threads";
        });
    }
    for (std::size_t i = 0; i < offset; ++i) ASSERT_TRUE(std::memcmp(&outs[i], &outs0[i], sizeof(float)) == 0) << what;
    for (std::size_t m = 0; m < c.M; ++m) {
        for (std::size_t n = 0; n < c.N; ++n) {
            double want = 0, mag = 0;
            for (std::size_t k = 0; k < c.K; ++k) {
                const double p = double(x[m * ldx + k]) * (stored.value[offset + n * ldw + k] - (c.zeroed ? zero[n] : 0.0));
                want += p;
                mag += std::fabs(p);
            }
            const double s = c.scaled ? scale[n] : 1.0, kept = c.beta == 0 ? 0.0 : c.beta * double(out0[m * ldo + n]);
            want = s * want + kept;
            ASSERT_NEAR(out[m * ldo + n], want, productBound(c.K, mag * s + std::fabs(kept))) << what << " at " << m << "," << n;
        }
        for (std::size_t n = c.N; n < ldo; ++n)
            ASSERT_TRUE(std::memcmp(&out[m * ldo + n], &out0[m * ldo + n], sizeof(float)) == 0) << what;
    }
}

// Weights of every codec: edges of the 4 x 7 and 8 x 1 blocks, rows of x
// split into equal blocks, depths off the 16-lane step and over several
// passes along K, N over several cached tiles, strides, per-row scales and
// zero points, no depth at all, beta.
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
    for (const auto& c : cases) {
        checkProduct(c, rng, parallel, 0);
        checkProduct(c, rng, parallel, 1);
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

// Every tail of the blocks: rows of x across the blocks of 7 and their
// passes (at most 5 on NEON, 3 on AVX2), rows of W across the blocks of 4
// and 8, depths across each step (4 and 8 on NEON, 8 on AVX2, 16 on
// AVX-512) and past two of them, off the vector alignment.
TEST(SmallProducts, EveryTailOfTheBlocksMatchesTheDoubleProduct) {
    std::vector<std::size_t> depths;
    for (std::size_t k = 0; k <= 17; ++k) depths.push_back(k);
    for (const std::size_t k : {31, 32, 33, 63, 64, 65}) depths.push_back(k);
    std::mt19937 rng(23);
    testsupport::forEachIsa([&](Isa isa) {
        SCOPED_TRACE(platform::accel::isaName(isa));
        for (const Codec codec : {Codec::f32, Codec::f16, Codec::i8, Codec::u8})
            for (const bool zeroed : {false, true})
                for (const std::size_t M : {1, 2, 3, 4, 5, 6, 7, 8, 12, 15})
                    for (const std::size_t N : {1, 2, 3, 4, 5, 7, 8, 9, 16, 17})
                        for (const std::size_t K : depths)
                            checkProduct({codec, M, N, K, 1 + K % 2, true, zeroed, K % 3 == 0 ? 0.0f : 0.5f}, rng, false, 1);
    });
}

namespace {

struct AttentionShape {
    std::size_t rows, cols, pad;
};

// Attention's two row kernels against double sums over rows of fp16 values
// held as fp16 and as fp32: the two forms must agree exactly (attention
// over an fp16 cache reads either), with nothing written before or past N
// or C. The rows and x start `offset` elements into their buffers.
void checkAttentionRows(const std::vector<AttentionShape>& shapes, std::size_t offset) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> d(-1, 1);
    for (const auto& s : shapes) {
        SCOPED_TRACE(std::to_string(s.rows) + "x" + std::to_string(s.cols) + " offset " + std::to_string(offset));
        const std::size_t ld = s.cols + s.pad;
        std::vector<std::uint16_t> f16(s.rows * ld + offset);
        std::vector<float> f32(s.rows * ld + offset), xs(std::max(s.rows, s.cols) + offset);
        for (std::size_t i = 0; i < f16.size(); ++i)
            f32[i] = platform::accel::halfToFloat(f16[i] = platform::accel::floatToHalf(d(rng)));
        for (auto& v : xs) v = d(rng);
        const float* x = xs.data() + offset;
        const float* v = f32.data() + offset;
        std::vector<float> dots[2], sums[2];
        for (int half = 0; half < 2; ++half) {
            RowWeights w;
            w.codec = half ? Codec::f16 : Codec::f32;
            w.data = half ? static_cast<const void*>(f16.data() + offset) : static_cast<const void*>(v);
            w.ld = ld;
            dots[half].assign(s.rows + 2, -7.0f);
            sums[half].assign(s.cols + 2, -7.0f);
            platform::accel::rowDots(w, x, s.rows, s.cols, dots[half].data() + 1);
            platform::accel::weightedRows(w, x, s.rows, s.cols, sums[half].data() + 1);
            EXPECT_EQ(dots[half].front(), -7.0f);
            EXPECT_EQ(dots[half].back(), -7.0f);
            EXPECT_EQ(sums[half].front(), -7.0f);
            EXPECT_EQ(sums[half].back(), -7.0f);
        }
        EXPECT_EQ(dots[0], dots[1]);
        EXPECT_EQ(sums[0], sums[1]);
        for (std::size_t r = 0; r < s.rows; ++r) {
            double want = 0, mag = 0;
            for (std::size_t c = 0; c < s.cols; ++c) {
                want += double(x[c]) * v[r * ld + c];
                mag += std::fabs(double(x[c]) * v[r * ld + c]);
            }
            ASSERT_NEAR(dots[0][1 + r], want, productBound(s.cols, mag)) << "row " << r;
        }
        for (std::size_t c = 0; c < s.cols; ++c) {
            double want = 0, mag = 0;
            for (std::size_t r = 0; r < s.rows; ++r) {
                want += double(x[r]) * v[r * ld + c];
                mag += std::fabs(double(x[r]) * v[r * ld + c]);
            }
            ASSERT_NEAR(sums[0][1 + c], want, productBound(s.rows, mag)) << "column " << c;
        }
    }
}

}  // namespace

TEST(SmallProducts, AttentionRowKernelsMatchDoubleSumsInBothForms) {
    testsupport::forEachIsa([](Isa isa) {
        SCOPED_TRACE(platform::accel::isaName(isa));
        checkAttentionRows({{1, 64, 0}, {16, 64, 0}, {37, 20, 3}, {512, 64, 0}, {301, 130, 2}, {5, 1, 0}}, 0);
    });
}

// At every tail of their blocks: row counts across the groups of 8 and 16
// rows, lengths across each step and past two of the widest column blocks
// (64), off the vector alignment.
TEST(SmallProducts, AttentionRowKernelsCoverEveryTail) {
    std::vector<AttentionShape> shapes;
    for (const std::size_t rows : {0, 1, 2, 7, 8, 9, 15, 16, 17, 33})
        for (std::size_t cols = 0; cols <= 129; ++cols) shapes.push_back({rows, cols, 1});
    testsupport::forEachIsa([&](Isa isa) {
        SCOPED_TRACE(platform::accel::isaName(isa));
        checkAttentionRows(shapes, 1);
    });
}

// One row of x at a decode step's depths (and short ones) over enough rows
// that the kernels fetch rows well ahead of the block they sum: within the
// double product's bound, the split over the pool bit-equal at every width,
// and each output's bits fixed by its row and K alone, never by where a
// call's range of rows starts or ends (a part starting mid-block sums its
// rows in other blocks, next to other rows).
TEST(SmallProducts, OneRowSumsDependOnTheRowAloneAtDecodeDepths) {
    struct Depth {
        Codec codec;
        std::size_t N, K;
        bool zeroed;
    };
    const Depth depths[] = {{Codec::f16, 700, 64, false},  {Codec::f16, 300, 768, false}, {Codec::f16, 97, 1030, true},
                            {Codec::f16, 45, 4100, false}, {Codec::f32, 400, 100, false}, {Codec::f32, 40, 2048, false},
                            {Codec::i8, 500, 256, true},   {Codec::u8, 90, 1024, true},   {Codec::i8, 20, 8192, false}};
    std::mt19937 rng(31);
    testsupport::forEachIsa([&](Isa isa) {
        SCOPED_TRACE(platform::accel::isaName(isa));
        for (const auto& d : depths) {
            const RowCase c{d.codec, 1, d.N, d.K, 0, true, d.zeroed, 0};
            checkProduct(c, rng, true, 1);
            std::uniform_real_distribution<float> u(-1, 1);
            std::vector<float> x(d.K), scale(d.N), zero(d.N);
            for (auto& v : x) v = u(rng);
            for (std::size_t n = 0; n < d.N; ++n) {
                scale[n] = 0.5f + std::fabs(u(rng));
                zero[n] = d.codec == Codec::u8 ? 128.0f + std::round(10 * u(rng)) : std::round(5 * u(rng));
            }
            const StoredRows stored(d.codec, d.N * d.K, rng);
            RowWeights w;
            w.codec = d.codec;
            w.ld = d.K;
            w.data = stored.at(0);
            w.scale = scale.data();
            if (d.zeroed) w.zero = zero.data();
            std::vector<float> whole(d.N);
            platform::accel::smallProducts(w, x.data(), d.K, 1, d.N, d.K, 0, whole.data(), d.N);
            const std::size_t elem = d.codec == Codec::f32 ? 4 : d.codec == Codec::f16 ? 2 : 1;
            for (const std::size_t first : {std::size_t{1}, std::size_t{3}, std::size_t{8}, std::size_t{13}, d.N / 2})
                for (const std::size_t count : {std::size_t{1}, std::size_t{7}, std::size_t{9}, d.N}) {
                    const std::size_t n = std::min(count, d.N - first);
                    RowWeights part = w;
                    part.data = static_cast<const char*>(w.data) + first * d.K * elem;
                    part.scale += first;
                    if (part.zero) part.zero += first;
                    std::vector<float> got(n);
                    platform::accel::smallProducts(part, x.data(), d.K, 1, n, d.K, 0, got.data(), n);
                    ASSERT_TRUE(std::memcmp(got.data(), whole.data() + first, n * sizeof(float)) == 0)
                        << d.N << "x" << d.K << " rows " << first << " + " << n;
                }
        }
    });
}
