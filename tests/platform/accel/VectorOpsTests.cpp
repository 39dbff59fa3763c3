/*
 * Runs the float and 32-bit word vector operations on small built inputs and compares them with
 * plain loops or double-precision formulas. The first tests call each operation directly and allow
 * a rounding tolerance where the result is approximate. The later ones repeat the calls inside
 * forEachIsa, and the row reductions must also match, bit for bit, results taken under
 * Isa::generic. That override applies to the calls that follow it, so it is lifted before the
 * comparisons begin. In-place calls are checked against the separate-buffer result, which
 * therefore has to be computed first.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "platform/accel/VectorOps.hpp"
#include "tests/support/EveryIsa.hpp"

using namespace platform::accel;

namespace {
// Odd lengths exercise the loops' tails.
std::vector<float> ramp(std::size_t n, float start, float step) {
    std::vector<float> v(n);
    // Each value comes from its index instead of a running sum, so rounding does not build up
    // along the ramp.
    for (std::size_t i = 0; i < n; ++i) v[i] = start + step * float(i);
    return v;
}
}  // namespace

TEST(VectorOps, ElementwiseOperations) {
    const std::size_t n = 37;
    // a runs from -1.5 to 7.5 and is zero at i = 6; b runs from 2 down to -2.5 and is zero at i =
    // 16. Both signs and both zeros are thus covered.
    auto a = ramp(n, -1.5f, 0.25f), b = ramp(n, 2.0f, -0.125f);
    std::vector<float> out(n);
    multiply(a.data(), b.data(), out.data(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_FLOAT_EQ(out[i], a[i] * b[i]);
    add(a.data(), b.data(), out.data(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_FLOAT_EQ(out[i], a[i] + b[i]);
    subtract(a.data(), b.data(), out.data(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_FLOAT_EQ(out[i], a[i] - b[i]);
    // The scalar multiplies the first array and the second is added: element 0 is -1.5 * -0.97 + 2
    // = 3.455.
    multiplyScalarAdd(a.data(), -0.97f, b.data(), out.data(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_FLOAT_EQ(out[i], a[i] * -0.97f + b[i]);
    squaredMagnitudes(a.data(), b.data(), out.data(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_FLOAT_EQ(out[i], a[i] * a[i] + b[i] * b[i]);
    // Works on a copy because a stays the reference for both in-place calls. The square then acts
    // on already scaled values: -1.5 becomes -4.5, then 20.25.
    std::vector<float> c = a;
    scale(c.data(), 3.0f, c.data(), n);  // in place
    for (std::size_t i = 0; i < n; ++i) EXPECT_FLOAT_EQ(c[i], a[i] * 3.0f);
    square(c.data(), c.data(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_FLOAT_EQ(c[i], (a[i] * 3.0f) * (a[i] * 3.0f));
    // The logarithm needs positive inputs, here 0.5 to 18.5. The value at i = 1 is 1, whose log is
    // 0, so the tolerance is absolute; a relative one would shrink to nothing there.
    auto pos = ramp(n, 0.5f, 0.5f);
    naturalLog(pos.data(), out.data(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(out[i], std::log(pos[i]), 1e-6);
    // Each of the next three calls overwrites different contents: fill replaces logarithms, clear
    // replaces sevens, copy replaces zeros. A call that skipped elements would leave the old
    // values to be seen.
    fill(out.data(), 7.0f, n);
    for (float v : out) EXPECT_EQ(v, 7.0f);
    clear(out.data(), n);
    for (float v : out) EXPECT_EQ(v, 0.0f);
    copy(a.data(), out.data(), n);
    EXPECT_EQ(out, a);
}

TEST(VectorOps, Reductions) {
    auto a = ramp(11, 1.0f, 1.0f);  // 1 ... 11
    // A step of 0 makes every element 1, so the dot product equals the sum, 11 * 12 / 2 = 66. The
    // squares add up to 11 * 12 * 23 / 6 = 506.
    auto b = ramp(11, 1.0f, 0.0f);
    EXPECT_FLOAT_EQ(sum(a.data(), a.size()), 66.0f);
    EXPECT_FLOAT_EQ(dot(a.data(), b.data(), a.size()), 66.0f);
    EXPECT_FLOAT_EQ(sumOfSquares(a.data(), a.size()), 506.0f);
    EXPECT_NEAR(rootMeanSquare(a.data(), a.size()), std::sqrt(506.0 / 11.0), 1e-5);
    // A length of zero must give 0; for the root mean square this rules out 0 / 0, which would be
    // NaN.
    EXPECT_EQ(sum(a.data(), 0), 0.0f);
    EXPECT_EQ(rootMeanSquare(a.data(), 0), 0.0f);
}

TEST(VectorOps, MaxMagnitudeIgnoresNaN) {
    // The largest magnitude belongs to a negative entry, so a signed maximum would give 0.5. The
    // NaN comes after it, so a comparison that let NaN replace the running maximum would lose
    // 0.75.
    std::vector<float> v{0.25f, -0.75f, std::numeric_limits<float>::quiet_NaN(), 0.5f};
    EXPECT_EQ(maxMagnitude(v.data(), v.size()), 0.75f);
    EXPECT_EQ(maxMagnitude(v.data(), 0), 0.0f);
}

TEST(VectorOps, SigmoidAndTanhFollowTheLibrary) {
    std::vector<float> x;
    // Repeated float additions drift from exact multiples of the step, so the references below are
    // computed from the stored x[i].
    for (float v = -100.0f; v <= 100.0f; v += 0.0371f) x.push_back(v);
    for (float v : {0.0f, -0.0f, 1e-6f, -1e-6f, 0.0999f, 0.1f, 0.1001f, 40.0f, -40.0f, 90.0f, -90.0f}) x.push_back(v);
    std::vector<float> s(x.size()), t(x.size());
    platform::accel::sigmoid(x.data(), s.data(), x.size());
    platform::accel::hyperbolicTangent(x.data(), t.data(), x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        // The reference is formed in double because exp(100), about 2.7e43, is beyond the float
        // range.
        const double ws = 1.0 / (1.0 + std::exp(-static_cast<double>(x[i]))), wt = std::tanh(static_cast<double>(x[i]));
        // The bound is relative, with a tiny absolute floor. At x = -40 the sigmoid is about
        // 4.2e-18 and must still be right to about 1.7e-24; at -100 it is about 3.7e-44, so the
        // floor lets a result of 0 pass. The floor also keeps the tanh bound above zero at x = 0.
        ASSERT_NEAR(s[i], ws, 4e-7 * ws + 1e-37) << x[i];
        ASSERT_NEAR(t[i], wt, 6e-7 * std::fabs(wt) + 1e-37) << x[i];
    }
    // In place.
    platform::accel::sigmoid(x.data(), x.data(), x.size());
    // s still holds the separate-buffer results, while x has been overwritten and can no longer
    // serve as input.
    EXPECT_EQ(std::memcmp(x.data(), s.data(), x.size() * sizeof(float)), 0);
}

TEST(VectorOps, SiluFollowsTheLibrary) {
    std::vector<float> x;
    for (float v = -100.0f; v <= 100.0f; v += 0.0371f) x.push_back(v);
    for (float v : {0.0f, -0.0f, 1e-6f, -1e-6f, 87.5f, -87.5f, 200.0f, -200.0f, -1e30f, -1e38f, -3.4e38f,
                    std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()})
        x.push_back(v);
    std::vector<float> s(x.size());
    platform::accel::silu(x.data(), s.data(), x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        // For v = -200 the exponential is about 7e86 and the quotient about -3e-85, which only the
        // absolute tolerance below can accept as 0. For +inf the quotient is inf / 1, and for -inf
        // it is -inf / inf, a NaN.
        const double v = x[i], want = v / (1.0 + std::exp(-v));
        // -inf gives -inf * 0, as the scalar form does.
        if (!std::isfinite(want)) {
            // Non-finite values need their own check: NaN equals nothing, itself included, and the
            // difference of two equal infinities is NaN, which no tolerance accepts.
            ASSERT_TRUE(std::isnan(want) ? std::isnan(s[i]) : s[i] == want) << x[i];
            continue;
        }
        // Below -87 the exponential is taken as 0: at most 87 * 1.6e-38 off there.
        ASSERT_NEAR(s[i], want, 5e-7 * std::fabs(want) + 4e-36) << x[i];
    }
    platform::accel::silu(x.data(), x.data(), x.size());
    // Comparing bytes also covers the NaN that -inf produces, where == would fail even for
    // identical results.
    EXPECT_EQ(std::memcmp(x.data(), s.data(), x.size() * sizeof(float)), 0);
}

// Softmax rows less their largest value, every length about the 16 lanes,
// with masked (-inf, -1e30) and underflowing entries, which give exactly 0.
TEST(VectorOps, ExponentialsBelowTheTopAndTheirSum) {
    for (std::size_t n : {0u, 1u, 5u, 15u, 16u, 17u, 33u, 188u, 1027u}) {
        std::vector<float> a(n);
        for (std::size_t i = 0; i < n; ++i) a[i] = std::sin(static_cast<float>(i) * 1.7f) * 30.0f;
        if (n > 3) a[3] = -std::numeric_limits<float>::infinity();
        if (n > 4) a[4] = -1e30f;
        if (n > 5) a[5] = -60.0f;  // 90 below the top: exp underflows
        // Starting from -inf leaves top at -inf for the empty row, where no element is ever
        // subtracted from it.
        float top = -std::numeric_limits<float>::infinity();
        for (float v : a) top = std::max(top, v);
        std::vector<float> e(n);
        const float sum = platform::accel::exponentialsBelow(a.data(), top, e.data(), n);
        double want = 0;
        for (std::size_t i = 0; i < n; ++i) {
            // The largest entry gives y = 0 and so exactly 1. A masked -inf stays -inf after the
            // subtraction and falls under the -87 cutoff.
            const float y = a[i] - top;
            const double w = y < -87.0f ? 0.0 : std::exp(static_cast<double>(y));
            // Where w is 0 the tolerance is 0 as well, so entries under the cutoff must be exactly
            // zero, not merely small.
            ASSERT_NEAR(e[i], w, 4e-7 * w) << n << " at " << i;
            want += w;
        }
        if (n > 4) {
            EXPECT_EQ(e[3], 0.0f);
            EXPECT_EQ(e[4], 0.0f);
        }
        // For n = 0 both want and the tolerance are 0, so an empty row must return exactly 0.
        EXPECT_NEAR(sum, want, 1e-6 * want) << n;
        // In place: the same values.
        std::vector<float> inPlace = a;
        EXPECT_EQ(platform::accel::exponentialsBelow(inPlace.data(), top, inPlace.data(), n), sum);
        // The data pointer of an empty vector may be null, which memcmp must not be given even for
        // zero bytes.
        if (n > 0) {
            EXPECT_EQ(std::memcmp(inPlace.data(), e.data(), n * sizeof(float)), 0);
        }
    }
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The NaN must reach both its own output and the sum. A cutoff test that counted it as below
    // the range would turn it into 0 and hide it.
    const std::vector<float> withNan{0.0f, nan, -1.0f};
    std::vector<float> e(3);
    EXPECT_TRUE(std::isnan(platform::accel::exponentialsBelow(withNan.data(), 0.0f, e.data(), 3)));
    EXPECT_TRUE(std::isnan(e[1]));
}

// Rows of every length about the lanes, with a large common offset (where
// a one-pass variance would cancel), with and without gamma and beta.
TEST(VectorOps, NormalizeLayerMatchesTheDoublePrecisionForm) {
    for (std::size_t n : {1u, 2u, 15u, 16u, 17u, 100u, 1024u, 1031u}) {
        for (int affine = 0; affine < 2; ++affine) {
            std::vector<float> x(n), gamma(n), beta(n);
            for (std::size_t i = 0; i < n; ++i) {
                // Values lie between 997 and 1003, so their squares are near 1e6, where floats are
                // about 0.06 apart, while the variance of a long row is only about 4.5.
                x[i] = 1000.0f + std::cos(static_cast<float>(i) * 0.37f) * 3.0f;
                // Gamma repeats every 7 elements and beta every 5, so a pair recurs only after 35;
                // factors applied to the wrong lane show up.
                gamma[i] = 0.5f + static_cast<float>(i % 7) * 0.1f;
                beta[i] = static_cast<float>(i % 5) * 0.01f - 0.02f;
            }
            std::vector<float> y(n);
            // With null pointers the expected value is the plain normalized one, as if gamma were
            // 1 and beta 0.
            const float* g = affine ? gamma.data() : nullptr;
            const float* b = affine ? beta.data() : nullptr;
            platform::accel::normalizeLayer(x.data(), n, 1e-5f, g, b, y.data());
            double mean = 0, var = 0;
            for (float v : x) mean += v;
            mean /= static_cast<double>(n);
            for (float v : x) var += (v - mean) * (v - mean);
            // Divides by n, not n - 1. For n = 1 the variance is then 0, and the epsilon under the
            // root below keeps the quotient at 0 instead of 0 / 0.
            var /= static_cast<double>(n);
            for (std::size_t i = 0; i < n; ++i) {
                double want = (x[i] - mean) / std::sqrt(var + 1e-5);
                if (affine) want = want * gamma[i] + beta[i];
                // The added 1 keeps the bound usable where want is close to 0. Floats just under
                // 1000 are about 6e-5 apart, so rounding in the mean alone can shift a whole row.
                ASSERT_NEAR(y[i], want, 2e-4 * (std::fabs(want) + 1)) << n << " at " << i;
            }
            std::vector<float> inPlace = x;
            platform::accel::normalizeLayer(inPlace.data(), n, 1e-5f, g, b, inPlace.data());
            EXPECT_EQ(std::memcmp(inPlace.data(), y.data(), n * sizeof(float)), 0) << n;
        }
    }
}

// Whole tiles, edges of the 8 x 8 and 16 x 16 register tiles, strides above
// the minimum; any bits (NaN payloads too) come through unchanged, and no
// word outside the result is written.
TEST(VectorOps, TransposeWordsOnEveryInstructionSet) {
    // Sizes describe the source; the pads are extra words per row beyond the minimum stride on
    // each side.
    struct Case {
        std::size_t rows, cols, padSrc, padDst;
    };
    const Case cases[] = {{1, 1, 0, 0}, {8, 8, 0, 0}, {16, 16, 3, 1}, {7, 9, 0, 0}, {17, 33, 5, 2}, {40, 3, 0, 7}, {3, 40, 1, 0}, {64, 188, 0, 0}};
    testsupport::forEachIsa([&](Isa isa) {
        for (const auto& c : cases) {
            // Strides count words. The 17 x 33 case with pads 5 and 2 gives lds = 38 and ldd = 19,
            // since a destination row holds one source column.
            const std::size_t lds = c.cols + c.padSrc, ldd = c.rows + c.padDst;
            std::vector<std::int32_t> src(c.rows * lds), dst(c.cols * ldd, -7);
            // The remainder is taken before the addition, so the words run from 0x7FC00000 to
            // 0x7FC00FFF, all NaN patterns as floats. None can equal the -7 filler, and the
            // integer comparison tells their payloads apart.
            for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::int32_t>(0x7FC00000u + i * 2654435761u % 4096u);
            transposeWords(src.data(), lds, c.rows, c.cols, dst.data(), ldd);
            for (std::size_t col = 0; col < c.cols; ++col)
                for (std::size_t r = 0; r < ldd; ++r) {
                    // Positions from c.rows up to ldd are destination padding and must still hold
                    // the filler.
                    const std::int32_t want = r < c.rows ? src[r * lds + col] : -7;
                    ASSERT_EQ(dst[col * ldd + r], want) << isaName(isa) << " " << c.rows << "x" << c.cols << " at " << col << "," << r;
                }
        }
    });
}

namespace {

// Values for the row reductions: a ramp of mixed signs with a NaN, -inf
// and an entry far below the rest, `offset` floats into the buffer (so that
// no vector load of a row is aligned).
std::vector<float> rowAt(std::size_t n, std::size_t offset, std::vector<float>& storage) {
    // Resets the whole buffer, so the floats before the row are 0 and nothing remains from an
    // earlier use.
    storage.assign(n + offset, 0.0f);
    for (std::size_t i = 0; i < n; ++i) storage[offset + i] = std::sin(static_cast<float>(i) * 0.71f) * 20.0f + 3.0f;
    if (n > 9) storage[offset + 9] = -std::numeric_limits<float>::infinity();
    if (n > 22) storage[offset + 22] = -200.0f;
    // Returns a separate copy of the row; only storage keeps the requested offset.
    return {storage.begin() + static_cast<std::ptrdiff_t>(offset), storage.end()};
}

// Everything the reductions yield for one row on one path, kept together so that two paths can be
// compared field by field.
struct RowResults {
    std::vector<float> exps, norm, affine;
    float expSum = 0, top = 0;
};

// Runs on whichever path is active at the call. The maximum has to come first, because it is the
// top that exponentialsBelow subtracts.
RowResults rowResults(const float* x, std::size_t n, const float* gamma, const float* beta) {
    RowResults r;
    r.top = maxValue(x, n);
    r.exps.resize(n);
    r.expSum = exponentialsBelow(x, r.top, r.exps.data(), n);
    r.norm.resize(n);
    r.affine.resize(n);
    // layer norm on the finite part only (the row less its -inf).
    std::vector<float> finite(x, x + n);
    // A single -inf would make the mean infinite and spoil the entire normalized row, so
    // infinities become 1 first.
    for (float& v : finite) v = std::isinf(v) ? 1.0f : v;
    normalizeLayer(finite.data(), n, 1e-5f, nullptr, nullptr, r.norm.data());
    normalizeLayer(finite.data(), n, 1e-5f, gamma, beta, r.affine.data());
    return r;
}

// Compares bytes, so identical NaNs match while 0 and -0 differ. That matters for the affine row:
// gamma and beta hold -inf at index 9, which makes the result there non-finite. Empty vectors skip
// memcmp, as their pointers may be null.
bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
}

}  // namespace

// The row maxima, softmax exponentials and layer norms give the portable
// path's bits on every instruction set, at every tail length about the 16
// lanes and from unaligned addresses, and follow the double-precision forms.
TEST(VectorOps, RowReductionsGiveThePortableBitsOnEveryInstructionSet) {
    std::vector<std::size_t> lengths;
    // Lengths 0 to 48 cover every remainder after zero, one and two full steps of 16.
    for (std::size_t n = 0; n <= 48; ++n) lengths.push_back(n);
    for (std::size_t n : {63u, 64u, 65u, 255u, 1031u}) lengths.push_back(n);
    for (std::size_t n : lengths)
        for (std::size_t offset : {0u, 1u, 3u}) {
            std::vector<float> storage, gs, bs;
            const std::vector<float> x = rowAt(n, offset, storage);
            const std::vector<float> gamma = rowAt(n, offset, gs), beta = rowAt(n, 2, bs);
            // Points into storage rather than at the copy x, so the kernels see the chosen offset.
            // Gamma and beta are passed as the returned copies and hold the same values as the
            // row.
            const float* xp = storage.data() + offset;
            overrideIsa(Isa::generic);
            const RowResults want = rowResults(xp, n, gamma.data(), beta.data());
            overrideIsa(std::nullopt);
            // Double-precision references for the portable results.
            double top = -INFINITY, sum = 0;
            for (float v : x) top = std::max<double>(top, v);
            // Every float is exact in double, so converting back loses nothing and equality can be
            // demanded. An empty row must give -inf.
            ASSERT_EQ(want.top, static_cast<float>(top)) << n;
            for (std::size_t i = 0; i < n; ++i) {
                const float y = x[i] - want.top;
                const double e = y < -87.0f ? 0.0 : std::exp(static_cast<double>(y));
                ASSERT_NEAR(want.exps[i], e, 4e-7 * e) << n << " at " << i;
                sum += e;
            }
            EXPECT_NEAR(want.expSum, sum, 1e-6 * sum) << n;
            testsupport::forEachIsa([&](Isa isa) {
                const RowResults got = rowResults(xp, n, gamma.data(), beta.data());
                const char* name = isaName(isa);
                EXPECT_EQ(std::memcmp(&got.top, &want.top, sizeof(float)), 0) << name << " " << n << "+" << offset;
                // Float addition depends on its order, so equal bits require each path to add the
                // exponentials in an equivalent order, tail included.
                EXPECT_EQ(std::memcmp(&got.expSum, &want.expSum, sizeof(float)), 0) << name << " " << n << "+" << offset;
                EXPECT_TRUE(sameBits(got.exps, want.exps)) << name << " " << n << "+" << offset;
                EXPECT_TRUE(sameBits(got.norm, want.norm)) << name << " " << n << "+" << offset;
                EXPECT_TRUE(sameBits(got.affine, want.affine)) << name << " " << n << "+" << offset;
            });
        }
    // Maxima ignore NaNs wherever they fall; only NaNs give -inf.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    testsupport::forEachIsa([&](Isa isa) {
        for (std::size_t n : {1u, 15u, 16u, 17u, 40u}) {
            std::vector<float> v(n, nan);
            EXPECT_EQ(maxValue(v.data(), n), -std::numeric_limits<float>::infinity()) << isaName(isa) << " " << n;
            // One number among NaNs, at index 0, 7, 8, 8 and 20 for the five lengths. Being
            // negative, it would also lose to a maximum that started from 0.
            v[n / 2] = -5.0f;
            EXPECT_EQ(maxValue(v.data(), n), -5.0f) << isaName(isa) << " " << n;
        }
    });
}

// Every tile shape about the 4 x 4 blocks and 8 x 8 tiles, from unaligned
// addresses, gives the plain loop's result on every instruction set.
TEST(VectorOps, TransposeWordsOfEveryEdgeShapeAndAlignment) {
    testsupport::forEachIsa([&](Isa isa) {
        for (std::size_t rows = 1; rows <= 19; ++rows)
            for (std::size_t cols = 1; cols <= 19; ++cols) {
                // Derives strides and offset from the shape so that they vary together: 4 x 3
                // gives lds = 4, ldd = 5 and off = 3, hence 19 source and 18 destination words.
                const std::size_t lds = cols + rows % 3, ldd = rows + cols % 2, off = (rows + cols) % 4;
                std::vector<std::int32_t> src(rows * lds + off), dst(cols * ldd + off, -7);
                // The odd multiplier keeps the words distinct modulo 2^32, so any misplaced word
                // is noticed.
                for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<std::int32_t>(i * 2654435761u);
                transposeWords(src.data() + off, lds, rows, cols, dst.data() + off, ldd);
                // Words before the offset start must keep the filler, which catches writes that
                // begin too early.
                for (std::size_t i = 0; i < off; ++i) ASSERT_EQ(dst[i], -7);
                for (std::size_t c = 0; c < cols; ++c)
                    for (std::size_t r = 0; r < ldd; ++r)
                        ASSERT_EQ(dst[off + c * ldd + r], r < rows ? src[off + r * lds + c] : -7)
                            << isaName(isa) << " " << rows << "x" << cols << " at " << c << "," << r;
            }
    });
}
