/*
 * Checks the bytes that AudioWAV::data builds from float samples: a 44-byte header followed by
 * 16-bit little-endian samples. Small helpers decode header fields and samples from the byte
 * vector, so the tests can compare numbers. They cover scaling, clipping, normalising by the peak
 * and the limits on the sample rate.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zuruduve/Shared/AudioWAV.hpp"

using namespace zuruduve;

namespace {
std::uint32_t u32(const std::vector<std::uint8_t>& b, std::size_t at) {
    // The top byte is widened to unsigned first; as a promoted int, a value of 0x80 or more would
    // be shifted into the sign bit.
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (std::uint32_t(b[at + 3]) << 24);
}
std::int16_t s16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::int16_t>(b[at] | (b[at + 1] << 8));
}
// Starts behind the header. Comparing i + 1 with the size leaves out an odd last byte and gives an
// empty result for a header alone.
std::vector<std::int16_t> samplesOf(const std::vector<std::uint8_t>& b) {
    std::vector<std::int16_t> out;
    for (std::size_t i = 44; i + 1 < b.size(); i += 2) out.push_back(s16(b, i));
    return out;
}
}  // namespace

TEST(AudioWAV, BytesOfAShortSignal) {
    const std::vector<float> samples{0.0f, 0.5f, -0.5f, 1.0f};
    const auto b = AudioWAV::data(samples, 16000, false);
    // The file is 52 bytes, so the size field holds 52 - 8 = 44. 16000 is 0x3E80, and the byte
    // rate of 32000 is 0x7D00. 0.5 x 32767 = 16383.5 is cut to 16383, not rounded.
    const std::vector<std::uint8_t> want{
        'R', 'I', 'F', 'F', 44, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ',  //
        16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0x3E, 0, 0, 0x00, 0x7D, 0, 0,              //
        2, 0, 16, 0, 'd', 'a', 't', 'a', 8, 0, 0, 0,                              //
        0x00, 0x00, 0xFF, 0x3F, 0x01, 0xC0, 0xFF, 0x7F};  // 0, 16383, -16383, 32767
    EXPECT_EQ(b, want);
}

TEST(AudioWAV, EmptyArrayIsAHeaderOnly) {
    // Normalising is on, so finding a peak among no samples must work too.
    const auto b = AudioWAV::data({}, 24000, true);
    ASSERT_EQ(b.size(), 44u);
    EXPECT_EQ(u32(b, 4), 36u);
    EXPECT_EQ(u32(b, 40), 0u);
}

TEST(AudioWAV, ConversionTable) {
    struct Case {
        float in;
        std::int16_t out;
    };
    // Values are clipped to ±1, scaled by 32767 and cut towards zero: 0.99999 gives 32766.67 and
    // so 32766. The scale is symmetric, so -32768 does not occur.
    const Case cases[] = {{1.0f, 32767},   {-1.0f, -32767}, {2.0f, 32767}, {-2.0f, -32767},
                          {0.99999f, 32766}, {-0.00002f, 0}, {0.25f, 8191}, {INFINITY, 32767},
                          {-INFINITY, -32767}, {std::numeric_limits<float>::quiet_NaN(), 0}};
    for (const auto& c : cases) {
        auto b = AudioWAV::data(std::vector<float>{c.in}, 16000, false);
        EXPECT_EQ(s16(b, 44), c.out) << c.in;
    }
}

TEST(AudioWAV, NaNSamplesAreSilenceNotClicks) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // A NaN taken as the peak would spoil the other two samples as well.
    auto b = AudioWAV::data(std::vector<float>{0.25f, nan, -0.25f}, 16000, true);
    // The peak ignores the NaN; normalising gives ±1.
    EXPECT_EQ(samplesOf(b), (std::vector<std::int16_t>{32767, 0, -32767}));
}

TEST(AudioWAV, NormalizeDividesByThePeak) {
    auto b = AudioWAV::data(std::vector<float>{0.5f, -0.25f, 0.125f}, 16000, true);
    // With a peak of 0.5, -0.25 becomes -0.5 and then -16383, and 0.125 becomes 0.25 and then
    // 8191.
    EXPECT_EQ(samplesOf(b), (std::vector<std::int16_t>{32767, -16383, 8191}));
    // A peak of zero must not be divided by, as 0 / 0 is NaN.
    auto zeros = AudioWAV::data(std::vector<float>{0.0f, 0.0f}, 16000, true);
    EXPECT_EQ(samplesOf(zeros), (std::vector<std::int16_t>{0, 0}));
    auto raw = AudioWAV::data(std::vector<float>{0.5f}, 16000, false);
    EXPECT_EQ(samplesOf(raw), (std::vector<std::int16_t>{16383}));
}

TEST(AudioWAV, FractionalRateIsTruncatedAndByteRateComputedInDouble) {
    auto b = AudioWAV::data(std::vector<float>{0.0f}, 22050.5, false);
    EXPECT_EQ(u32(b, 24), 22050u);
    // 2 x 22050.5 = 44101; using the truncated rate would give 44100.
    EXPECT_EQ(u32(b, 28), 44101u);
}

TEST(AudioWAV, RatesOutsideTheHeaderFieldsAreRejected) {
    EXPECT_THROW(AudioWAV::data({}, -1, false), std::invalid_argument);
    EXPECT_THROW(AudioWAV::data({}, std::nan(""), false), std::invalid_argument);
    EXPECT_THROW(AudioWAV::data({}, 3e9, false), std::invalid_argument);  // twice it overflows
    // The largest whole rate that passes: twice it is 4294967294, which still fits the 32-bit
    // byte-rate field.
    EXPECT_NO_THROW(AudioWAV::data({}, 2147483647.0, false));
}
