/*
 * Checks the real and complex transforms against a Fourier sum written out in double precision,
 * and against themselves by a round trip. The parameterised tests make a plan per length, run
 * forward on seeded random floats and compare bin by bin with the sum, or run inverse on those
 * bins and expect the input times the length, since neither direction scales. Two plain tests
 * cover length zero and a tone whose spectrum is known beforehand.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

#include "platform/accel/Fft.hpp"
#include "tests/support/RandomValues.hpp"

using namespace platform::accel;
using testsupport::randomValues;

namespace {

// Sums each bin directly, in n * n steps and unscaled; re and im must be equally long. Sign -1
// gives the forward transform: with n 8, k 1 and t 2 the angle is -pi/2, so that sample is
// multiplied by -i.
std::vector<std::complex<double>> naiveDft(const std::vector<double>& re, const std::vector<double>& im, int sign) {
    const std::size_t n = re.size();
    std::vector<std::complex<double>> out(n);
    for (std::size_t k = 0; k < n; ++k) {
        std::complex<double> s = 0;
        for (std::size_t t = 0; t < n; ++t) {
            const double a = sign * 2 * M_PI * double(k) * double(t) / double(n);
            s += std::complex<double>(re[t], im[t]) * std::complex<double>(std::cos(a), std::sin(a));
        }
        out[k] = s;
    }
    return out;
}

}  // namespace

class FftLengths : public ::testing::TestWithParam<std::size_t> {};

// Powers of two, the radices 3 and 5, an odd length and primes (KissFFT's generic butterfly).
INSTANTIATE_TEST_SUITE_P(Lengths, FftLengths, ::testing::Values(1, 2, 3, 5, 8, 97, 400, 511, 512, 1000));

TEST_P(FftLengths, RealForwardMatchesTheUnscaledDft) {
    const std::size_t n = GetParam();
    auto fft = RealFft::make(n);
    ASSERT_NE(fft, nullptr);
    // Real input makes the upper bins conjugates of the lower ones, so n / 2 + 1 suffice: 5 for
    // length 8, 3 for length 5.
    EXPECT_EQ(fft->binCount(), n / 2 + 1);
    auto x = randomValues(n, 7);
    std::vector<float> re(fft->binCount()), im(fft->binCount());
    fft->forward(x.data(), re.data(), im.data());
    std::vector<double> xr(x.begin(), x.end()), xi(n, 0.0);
    auto want = naiveDft(xr, xi, -1);
    // Float rounding grows with the number of terms summed, so the allowance does too: 2e-5 at
    // length 1, about 0.01 at 1000.
    const double tol = 1e-5 * double(n) + 1e-5;
    for (std::size_t k = 0; k < fft->binCount(); ++k) {
        EXPECT_NEAR(re[k], want[k].real(), tol) << "bin " << k;
        EXPECT_NEAR(im[k], want[k].imag(), tol) << "bin " << k;
    }
}

TEST_P(FftLengths, RealInverseUndoesForwardTimesN) {
    const std::size_t n = GetParam();
    auto fft = RealFft::make(n);
    ASSERT_NE(fft, nullptr);
    auto x = randomValues(n, 11);
    std::vector<float> re(fft->binCount()), im(fft->binCount()), back(n);
    fft->forward(x.data(), re.data(), im.data());
    fft->inverse(re.data(), im.data(), back.data());
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(back[i], x[i] * float(n), 1e-4 * double(n)) << i;
}

TEST_P(FftLengths, ComplexForwardAndInverseMatchTheDft) {
    const std::size_t n = GetParam();
    auto fft = ComplexFft::make(n);
    ASSERT_NE(fft, nullptr);
    auto xr = randomValues(n, 3), xi = randomValues(n, 5);
    std::vector<float> re(n), im(n);
    fft->forward(xr.data(), xi.data(), re.data(), im.data());
    auto want = naiveDft(std::vector<double>(xr.begin(), xr.end()), std::vector<double>(xi.begin(), xi.end()), -1);
    const double tol = 1e-5 * double(n) + 1e-5;
    for (std::size_t k = 0; k < n; ++k) {
        EXPECT_NEAR(re[k], want[k].real(), tol);
        EXPECT_NEAR(im[k], want[k].imag(), tol);
    }
    std::vector<float> br(n), bi(n);
    fft->inverse(re.data(), im.data(), br.data(), bi.data());
    for (std::size_t i = 0; i < n; ++i) {
        EXPECT_NEAR(br[i], xr[i] * float(n), 1e-4 * double(n));
        EXPECT_NEAR(bi[i], xi[i] * float(n), 1e-4 * double(n));
    }
}

TEST(Fft, ZeroLengthHasNoPlan) {
    EXPECT_EQ(RealFft::make(0), nullptr);
    EXPECT_EQ(ComplexFft::make(0), nullptr);
}

TEST(Fft, ASineLandsInItsBin) {
    const std::size_t n = 512;
    auto fft = RealFft::make(n);
    std::vector<float> x(n), re(n / 2 + 1), im(n / 2 + 1);
    for (std::size_t i = 0; i < n; ++i) x[i] = std::cos(2 * M_PI * 32 * double(i) / double(n));
    fft->forward(x.data(), re.data(), im.data());
    // The tone makes 32 whole turns in 512 samples, so nothing leaks; it splits evenly between
    // bins 32 and 480, 256 each, and 480 lies past the last returned bin, 256.
    EXPECT_NEAR(re[32], n / 2.0, 1e-3);
    for (std::size_t k = 0; k < re.size(); ++k) {
        if (k == 32) continue;
        EXPECT_NEAR(std::hypot(re[k], im[k]), 0, 1e-3) << k;
    }
}
