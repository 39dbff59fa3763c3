#include <gtest/gtest.h>

#include <cmath>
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
