#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/accel/VectorOps.hpp"

using namespace platform::accel;

namespace {
// Odd lengths exercise the loops' tails.
std::vector<float> ramp(std::size_t n, float start, float step) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = start + step * float(i);
    return v;
}
}  // namespace

TEST(VectorOps, ElementwiseOperations) {
    const std::size_t n = 37;
    auto a = ramp(n, -1.5f, 0.25f), b = ramp(n, 2.0f, -0.125f);
    std::vector<float> out(n);
    multiply(a.data(), b.data(), out.data(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_FLOAT_EQ(out[i], a[i] * b[i]);
    add(a.data(), b.data(), out.data(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_FLOAT_EQ(out[i], a[i] + b[i]);
    subtract(a.data(), b.data(), out.data(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_FLOAT_EQ(out[i], a[i] - b[i]);
    multiplyScalarAdd(a.data(), -0.97f, b.data(), out.data(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_FLOAT_EQ(out[i], a[i] * -0.97f + b[i]);
    squaredMagnitudes(a.data(), b.data(), out.data(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_FLOAT_EQ(out[i], a[i] * a[i] + b[i] * b[i]);
    std::vector<float> c = a;
    scale(c.data(), 3.0f, c.data(), n);  // in place
    for (std::size_t i = 0; i < n; ++i) EXPECT_FLOAT_EQ(c[i], a[i] * 3.0f);
    square(c.data(), c.data(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_FLOAT_EQ(c[i], (a[i] * 3.0f) * (a[i] * 3.0f));
    auto pos = ramp(n, 0.5f, 0.5f);
    naturalLog(pos.data(), out.data(), n);
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(out[i], std::log(pos[i]), 1e-6);
    fill(out.data(), 7.0f, n);
    for (float v : out) EXPECT_EQ(v, 7.0f);
    clear(out.data(), n);
    for (float v : out) EXPECT_EQ(v, 0.0f);
    copy(a.data(), out.data(), n);
    EXPECT_EQ(out, a);
}

TEST(VectorOps, Reductions) {
    auto a = ramp(11, 1.0f, 1.0f);  // 1 ... 11
    auto b = ramp(11, 1.0f, 0.0f);
    EXPECT_FLOAT_EQ(sum(a.data(), a.size()), 66.0f);
    EXPECT_FLOAT_EQ(dot(a.data(), b.data(), a.size()), 66.0f);
    EXPECT_FLOAT_EQ(sumOfSquares(a.data(), a.size()), 506.0f);
    EXPECT_NEAR(rootMeanSquare(a.data(), a.size()), std::sqrt(506.0 / 11.0), 1e-5);
    EXPECT_EQ(sum(a.data(), 0), 0.0f);
    EXPECT_EQ(rootMeanSquare(a.data(), 0), 0.0f);
}

TEST(VectorOps, MaxMagnitudeIgnoresNaN) {
    std::vector<float> v{0.25f, -0.75f, std::numeric_limits<float>::quiet_NaN(), 0.5f};
    EXPECT_EQ(maxMagnitude(v.data(), v.size()), 0.75f);
    EXPECT_EQ(maxMagnitude(v.data(), 0), 0.0f);
}

TEST(VectorOps, SigmoidAndTanhFollowTheLibrary) {
    std::vector<float> x;
    for (float v = -100.0f; v <= 100.0f; v += 0.0371f) x.push_back(v);
    for (float v : {0.0f, -0.0f, 1e-6f, -1e-6f, 0.0999f, 0.1f, 0.1001f, 40.0f, -40.0f, 90.0f, -90.0f}) x.push_back(v);
    std::vector<float> s(x.size()), t(x.size());
    platform::accel::sigmoid(x.data(), s.data(), x.size());
    platform::accel::hyperbolicTangent(x.data(), t.data(), x.size());
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double ws = 1.0 / (1.0 + std::exp(-static_cast<double>(x[i]))), wt = std::tanh(static_cast<double>(x[i]));
        ASSERT_NEAR(s[i], ws, 4e-7 * ws + 1e-37) << x[i];
        ASSERT_NEAR(t[i], wt, 6e-7 * std::fabs(wt) + 1e-37) << x[i];
    }
    // In place.
    platform::accel::sigmoid(x.data(), x.data(), x.size());
    EXPECT_EQ(std::memcmp(x.data(), s.data(), x.size() * sizeof(float)), 0);
}
