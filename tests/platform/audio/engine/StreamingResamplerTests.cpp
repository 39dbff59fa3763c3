/*
 * Checks that a resampler fed piece by piece gives the stream that a single conversion gives,
 * whatever the block sizes. convertInRandomBlocks() drives one instance through process() and, if
 * asked, a final flush(); the parameterized tests compare its output and length with
 * StreamingResampler::convert() and the rate ratio. The remaining tests cover signal quality,
 * output before the flush, reset, equal rates and refused rates.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <stdexcept>
#include <tuple>
#include <vector>

#include "platform/audio/StreamingResampler.hpp"
#include "tests/support/RandomValues.hpp"

using platform::audio::StreamingResampler;

namespace {

std::vector<float> sine(double frequency, double rate, std::size_t count, float amplitude = 0.5f, double phase = 0) {
    std::vector<float> out(count);
    for (std::size_t i = 0; i < count; ++i)
        out[i] = amplitude * static_cast<float>(std::sin(2 * std::numbers::pi * frequency * double(i) / rate + phase));
    return out;
}

// Feeds `input` in blocks of random sizes (1 to maxBlock, zero-length ones too).
std::vector<float> convertInRandomBlocks(const std::vector<float>& input, double from, double to, unsigned seed,
                                         std::size_t maxBlock, bool flush = true) {
    StreamingResampler r(from, to);
    std::mt19937 rng(seed);
    std::uniform_int_distribution<std::size_t> size(0, maxBlock);
    std::vector<float> out;
    std::size_t at = 0;
    while (at < input.size()) {
        // A draw of 0 makes an empty process() call and leaves `at` where it was; the last block
        // is cut to what remains of the input.
        const std::size_t n = std::min(size(rng), input.size() - at);
        r.process(std::span<const float>(input.data() + at, n), out);
        at += n;
    }
    if (flush) r.flush(out);
    return out;
}

class RatePairs : public testing::TestWithParam<std::tuple<double, double>> {};

// Lengths must match exactly, since the loop below indexes both streams by the length of `whole`,
// while samples may differ by up to 1e-5. A block limit of 7 forces many seams, and 5000 gives
// long runs between them.
TEST_P(RatePairs, RandomBlockSizesGiveTheSameStreamAsOnePiece) {
    const auto [from, to] = GetParam();
    const auto input = testsupport::randomValues(static_cast<std::size_t>(from * 0.7), 7, 0.5f);
    const auto whole = StreamingResampler::convert(input, from, to);
    for (unsigned seed : {1u, 2u, 3u}) {
        for (std::size_t maxBlock : {std::size_t(7), std::size_t(480), std::size_t(5000)}) {
            const auto pieces = convertInRandomBlocks(input, from, to, seed, maxBlock);
            ASSERT_EQ(pieces.size(), whole.size()) << "seed " << seed << " max " << maxBlock;
            double worst = 0;
            for (std::size_t i = 0; i < whole.size(); ++i) worst = std::max(worst, double(std::abs(pieces[i] - whole[i])));
            EXPECT_LT(worst, 1e-5) << "seed " << seed << " max " << maxBlock;
        }
    }
}

// At 48 kHz to 16 kHz, 333 samples must give 111 and 48001 must give 16000. A single sample rounds
// 0.33 down to no output at all, while at 24 kHz to 44.1 kHz it rounds 1.84 up to 2.
TEST_P(RatePairs, TotalLengthIsTheRoundedRatio) {
    const auto [from, to] = GetParam();
    for (std::size_t n : {std::size_t(1), std::size_t(333), std::size_t(44100), std::size_t(48001)}) {
        const auto out = convertInRandomBlocks(testsupport::randomValues(n, 3, 0.5f), from, to, 11, 1000);
        EXPECT_EQ(out.size(), static_cast<std::size_t>(std::llround(double(n) * to / from))) << n;
    }
}

// An integer ratio down, a fractional one down (441 to 160), an integer one up, a fractional one
// up (80 to 147), and equal rates.
INSTANTIATE_TEST_SUITE_P(Rates, RatePairs,
                         testing::Values(std::make_tuple(48000.0, 16000.0), std::make_tuple(44100.0, 16000.0),
                                         std::make_tuple(24000.0, 48000.0), std::make_tuple(24000.0, 44100.0),
                                         std::make_tuple(16000.0, 16000.0)));

TEST(StreamingResampler, SineStaysCleanAcrossBlockSeams) {
    // 48 kHz to 16 kHz in blocks of random size: away from the stream's two
    // ends the output is the same sine at the new rate, with no click at any
    // seam.
    const double f = 997;
    const auto input = sine(f, 48000, 48000);
    const auto out = convertInRandomBlocks(input, 48000, 16000, 5, 2000);
    ASSERT_EQ(out.size(), 16000u);
    const auto ideal = sine(f, 16000, 16000);
    double worst = 0;
    // Leaves out 400 output samples (25 ms) at each end, where the filter reaches past the signal
    // and the output cannot match an endless sine.
    for (std::size_t i = 400; i < out.size() - 400; ++i) worst = std::max(worst, double(std::abs(out[i] - ideal[i])));
    EXPECT_LT(worst, 2e-3);
}

TEST(StreamingResampler, OutputArrivesWhileTheStreamGoesOn) {
    // Without a flush the resampler still hands over almost everything: only
    // the filter's delay is held back.
    const auto input = testsupport::randomValues(48000, 9, 0.5f);
    // The last argument turns the flush off; 48000 samples in would make 16000 out in full, so
    // fewer than 1000 may still be held back.
    const auto out = convertInRandomBlocks(input, 48000, 16000, 4, 960, false);
    EXPECT_GT(out.size(), 15000u);
    EXPECT_LE(out.size(), 16000u);
}

TEST(StreamingResampler, ResetStartsANewStream) {
    const auto a = testsupport::randomValues(4800, 1, 0.5f);
    StreamingResampler r(48000, 16000);
    std::vector<float> first, second;
    r.process(a, first);
    // The first pass was not flushed, so the resampler still holds state from it. Any of it
    // surviving the reset would break the exact comparison below.
    r.reset();
    r.process(a, second);
    r.flush(second);
    EXPECT_EQ(second, StreamingResampler::convert(a, 48000, 16000));
}

TEST(StreamingResampler, EqualRatesPassSamplesThrough) {
    StreamingResampler r(16000, 16000);
    EXPECT_TRUE(r.isPassthrough());
    std::vector<float> out;
    const std::vector<float> in{0.1f, -0.2f, 0.3f};
    r.process(in, out);
    r.flush(out);
    EXPECT_EQ(out, in);
}

TEST(StreamingResampler, RefusesRatesThatAreNotPositiveAndFinite) {
    EXPECT_THROW(StreamingResampler(0, 16000), std::invalid_argument);
    EXPECT_THROW(StreamingResampler(48000, -1), std::invalid_argument);
    // NaN makes every ordered comparison false, so a test such as `rate <= 0` would not catch it;
    // it needs a case of its own.
    EXPECT_THROW(StreamingResampler(std::nan(""), 16000), std::invalid_argument);
    EXPECT_THROW(StreamingResampler(48000, INFINITY), std::invalid_argument);
}

}  // namespace
