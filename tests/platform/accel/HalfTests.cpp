#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/accel/Half.hpp"
#include "tests/support/RandomValues.hpp"

namespace a = platform::accel;

namespace {

std::uint32_t bitsOf(float f) {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}

float floatOf(std::uint32_t u) {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

}  // namespace

// The buffer conversions (F16C on x86, Advanced SIMD on aarch64) give the
// single-value conversions' bits for every half, in runs whose length leaves
// each possible tail; NaNs stay NaN (their payload may differ).
TEST(Half, BufferConversionMatchesTheScalarOneForEveryHalf) {
    std::vector<std::uint16_t> all(65536);
    for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::uint16_t>(i);
    for (std::size_t length : {std::size_t{65536}, std::size_t{65533}, std::size_t{7}, std::size_t{1}}) {
        std::vector<float> got(length);
        a::halfToFloat(all.data(), got.data(), length);
        for (std::size_t i = 0; i < length; ++i) {
            const float want = a::halfToFloat(all[i]);
            if (std::isnan(want)) {
                EXPECT_TRUE(std::isnan(got[i])) << i;
                continue;
            }
            ASSERT_EQ(bitsOf(got[i]), bitsOf(want)) << "half " << i << " of a run of " << length;
        }
    }
}

TEST(Half, BufferRoundingMatchesTheScalarOne) {
    // Ties to even at both sides of each binade, the overflow threshold,
    // subnormals and the underflow edge, infinities and signed zeros, then
    // random values of every magnitude.
    std::vector<float> values = {0.0f,          -0.0f,         1.0f,          1.0f + 0x1p-11f, 1.0f + 0x3p-11f, 65504.0f,
                                 65519.99f,     65520.0f,      -65520.0f,     0x1p-14f,        0x1p-24f,        0x1p-25f,
                                 0x1.000002p-25f, 0x3p-26f,    -0x1p-25f,     std::numeric_limits<float>::infinity(),
                                 -std::numeric_limits<float>::infinity(),     std::numeric_limits<float>::quiet_NaN(),
                                 std::numeric_limits<float>::denorm_min(),    std::numeric_limits<float>::max()};
    const auto random = testsupport::randomValues(4000, 7);
    for (std::size_t i = 0; i < random.size(); ++i) values.push_back(std::ldexp(random[i], static_cast<int>(i % 60) - 40));
    for (std::uint32_t u = 0x387fc000u; u < 0x38804000u; u += 0x100u) values.push_back(floatOf(u));  // the normal edge
    for (std::size_t length : {values.size(), values.size() - 3, std::size_t{5}}) {
        std::vector<std::uint16_t> halves(length);
        std::vector<float> rounded(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(length));
        a::floatToHalf(values.data(), halves.data(), length);
        a::roundToHalf(rounded.data(), rounded.data(), length);  // in place
        for (std::size_t i = 0; i < length; ++i) {
            const std::uint16_t want = a::floatToHalf(values[i]);
            if (std::isnan(values[i])) {
                EXPECT_TRUE(std::isnan(a::halfToFloat(halves[i])));
                EXPECT_TRUE(std::isnan(rounded[i]));
                continue;
            }
            ASSERT_EQ(halves[i], want) << std::hexfloat << values[i];
            ASSERT_EQ(bitsOf(rounded[i]), bitsOf(a::halfToFloat(want))) << std::hexfloat << values[i];
        }
    }
}
