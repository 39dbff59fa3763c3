/*
 * Covers the helpers that split long LuxTTS text into spans and join the resulting audio. Token
 * lists are cut into spans under a limit, punctuation gives the number of pauses the text
 * justifies, and window energy gives the pauses that the audio contains. The remaining cases fit a
 * prompt to a frame count and crossfade one segment into the next. The functions are called as
 * statics on plain vectors, so the cases do not depend on each other's order.
 */
#include <gtest/gtest.h>

#include "zuruduve/TTS/LuxTts/LuxTtsContinuation.hpp"

using namespace zuruduve;
using Cont = LuxTtsContinuation;

namespace {

std::vector<std::int32_t> contTokens(int n) { return std::vector<std::int32_t>(static_cast<std::size_t>(n), 1); }

std::vector<int> contLengths(const std::vector<std::vector<std::int32_t>>& spans) {
    std::vector<int> out;
    for (const auto& s : spans) out.push_back(static_cast<int>(s.size()));
    return out;
}

TEST(LuxTtsContinuationTest, SpanLimitsAndBalancedChunks) {
    EXPECT_EQ(Cont::maxSpanTokens(500, 50, 1), 46);
    EXPECT_EQ(Cont::maxSpanTokens(100, 200, 1), 55);
    EXPECT_EQ(Cont::maxSpanTokens(0, 20, 1), 102);
    EXPECT_EQ(Cont::maxSpanTokens(281, 40, 1), 66);
    // This row and the next hit the floor of one token, so chunking still gets a limit it can make
    // progress with.
    EXPECT_EQ(Cont::maxSpanTokens(100000, 1, 1), 1);
    EXPECT_EQ(Cont::maxSpanTokens(10, 300, 1), 1);

    EXPECT_TRUE(Cont::chunks({}, 10, {}).empty());
    EXPECT_EQ(contLengths(Cont::chunks(contTokens(102), 102, {})), (std::vector<int>{102}));
    // The number of spans is the length over the limit, rounded up, and the cuts are spread
    // evenly. 250 tokens need three spans, with cuts near 83.3 and 166.7, so the lengths are 83,
    // 84 and 83.
    EXPECT_EQ(contLengths(Cont::chunks(contTokens(103), 102, {})), (std::vector<int>{52, 51}));
    EXPECT_EQ(contLengths(Cont::chunks(contTokens(250), 102, {})), (std::vector<int>{83, 84, 83}));
    auto marked = contTokens(250);
    for (int i : {40, 79, 90, 130, 170, 200}) marked[static_cast<std::size_t>(i)] = 9;
    const auto spans = Cont::chunks(marked, 102, {9});
    // Cuts move to just after a marked token. The even first cut would be at 83, and the mark at
    // 79 lies closer than the one at 90, so the span has 80 tokens. The next cut follows the mark
    // at 170.
    EXPECT_EQ(contLengths(spans), (std::vector<int>{80, 91, 79}));
    std::vector<std::int32_t> joined;
    for (const auto& s : spans) joined.insert(joined.end(), s.begin(), s.end());
    EXPECT_EQ(joined, marked);
    for (int n : {1, 7, 33, 300}) {
        for (const auto& s : Cont::chunks(contTokens(n), 7, {})) {
            EXPECT_GE(s.size(), 1u);
            EXPECT_LE(s.size(), 7u);
        }
    }
}

TEST(LuxTtsContinuationTest, PausesTheTextJustifies) {
    const Cont::TokenSet pause{2, 3}, boundary{2, 3, 4};  // 2 ",", 3 ".", 4 " "
    // Only punctuation with text on both sides counts: the comma does, the closing full stop does
    // not.
    EXPECT_EQ(Cont::expectedPauseCount({1, 2, 4, 1, 3}, pause, boundary), 1);
    EXPECT_EQ(Cont::expectedPauseCount({1, 3}, pause, boundary), 0);
    EXPECT_EQ(Cont::expectedPauseCount({1, 2, 4, 1, 2, 4}, pause, boundary), 1);
    EXPECT_EQ(Cont::expectedPauseCount({}, pause, boundary), 0);
    EXPECT_EQ(Cont::expectedPauseCount({4, 3}, pause, boundary), 0);
    // Trailing spaces are skipped back to the full stop.
    EXPECT_TRUE(Cont::endsWithPausePunctuation({1, 3, 4, 4}, pause, boundary));
    EXPECT_FALSE(Cont::endsWithPausePunctuation({1, 4}, pause, boundary));
    EXPECT_FALSE(Cont::endsWithPausePunctuation({4}, pause, boundary));

    // Positions are fractions of the 20 characters. The closing bracket at 16 and the dots from 17
    // count separately, but the three dots count once, at their start.
    EXPECT_EQ(Cont::textPausePositions("He said (quietly)..."), (std::vector<double>{8.0 / 20, 16.0 / 20, 17.0 / 20}));
    // Lengths are in code points, not UTF-8 bytes, which makes 14 here. Two dots are too few for
    // an ellipsis and add no position.
    EXPECT_EQ(Cont::textPausePositions("\u00abA\u00bb \u2026 \"x\" [..]"),
              (std::vector<double>{0.0 / 14, 2.0 / 14, 4.0 / 14, 6.0 / 14, 8.0 / 14, 10.0 / 14, 13.0 / 14}));
    EXPECT_TRUE(Cont::textPausePositions("").empty());
    // The spans meet at 0.5, and a pause exactly there belongs to the later span.
    EXPECT_EQ(Cont::spanPauseAllowances({10, 10}, {0.25, 0.5, 0.75}), (std::vector<int>{1, 2}));
    EXPECT_EQ(Cont::spanPauseAllowances({0, 0}, {0.5}), (std::vector<int>{0, 0}));
    EXPECT_TRUE(Cont::spanPauseAllowances({}, {0.5}).empty());
}

TEST(LuxTtsContinuationTest, PromptFittingAndCrossfade) {
    std::vector<float> a(1000, 1.0f), b(500, 1.0f), c(10, 1.0f);
    Cont::fitPromptLength(a, 3);
    Cont::fitPromptLength(b, 3);
    Cont::fitPromptLength(c, 0);
    // Three frames of 256 samples make 768. Longer prompts are cut and shorter ones are padded
    // with zeros.
    EXPECT_EQ(a.size(), 768u);
    ASSERT_EQ(b.size(), 768u);
    EXPECT_EQ(b[499], 1.0f);
    EXPECT_EQ(b[500], 0.0f);
    EXPECT_TRUE(c.empty());

    std::vector<float> out{1, 1};
    const float seg[] = {0, 0, 5};
    Cont::appendWithCrossfade(seg, 3, out, 1440);
    // The fade shrinks to the shorter side, here 2 samples, and the weight of the new audio runs
    // from 0 to 1 across it. The overlap is shared, so 2 + 3 samples become 3.
    EXPECT_EQ(out, (std::vector<float>{1, 0, 5}));
    std::vector<float> one{4};
    Cont::appendWithCrossfade(seg + 2, 1, one, 1440);
    // A one-sample fade has no slope to follow, so both sides count half: (4 + 5) / 2.
    EXPECT_EQ(one, (std::vector<float>{4.5f}));
    std::vector<float> empty;
    Cont::appendWithCrossfade(seg, 3, empty, 2);
    EXPECT_EQ(empty, (std::vector<float>{0, 0, 5}));
    Cont::appendWithCrossfade(seg, 0, empty, 2);
    EXPECT_EQ(empty.size(), 3u);
    std::vector<float> none{1};
    Cont::appendWithCrossfade(seg, 3, none, 0);
    EXPECT_EQ(none, (std::vector<float>{1, 0, 0, 5}));
}

// At 48 kHz: speech windows of 480 samples at amplitude 0.5, silence at 0.
std::vector<float> contBursts(const std::vector<std::pair<bool, int>>& windows) {
    std::vector<float> out;
    for (const auto& [speech, count] : windows) out.insert(out.end(), static_cast<std::size_t>(count) * 480, speech ? 0.5f : 0.0f);
    return out;
}

TEST(LuxTtsContinuationTest, SpeechRunsAndPauses) {
    EXPECT_TRUE(Cont::speechRuns(std::vector<float>(4800, 0.0f), 48000).runs.empty());
    EXPECT_TRUE(Cont::speechRuns(std::vector<float>(479, 0.5f), 48000).runs.empty());
    EXPECT_TRUE(Cont::speechRuns({}, 48000).runs.empty());
    // A sample rate of zero must end in an empty result and not in a division by a zero window
    // size.
    EXPECT_TRUE(Cont::speechRuns({0.5f}, 0).runs.empty());

    const auto close = Cont::speechRuns(contBursts({{true, 6}, {false, 7}, {true, 6}}), 48000);
    EXPECT_EQ(close.windowSize, 480);
    ASSERT_EQ(close.runs.size(), 2u);
    // Runs are window indices with the end excluded.
    EXPECT_EQ(close.runs[0], (std::pair<std::int64_t, std::int64_t>{0, 6}));
    EXPECT_EQ(close.runs[1], (std::pair<std::int64_t, std::int64_t>{13, 19}));
    // Seven silent windows of 10 ms are too short for a pause; the eight in the next case are
    // enough. Silence after the last run is not an inner pause.
    EXPECT_EQ(Cont::innerPauseCount(close, 48000), 0);
    const auto apart = Cont::speechRuns(contBursts({{true, 5}, {false, 8}, {true, 5}, {false, 3}}), 48000);
    EXPECT_EQ(Cont::innerPauseCount(apart, 48000), 1);
    const auto burst = Cont::speechRuns(contBursts({{true, 5}, {false, 9}, {true, 4}, {false, 9}, {true, 5}}), 48000);
    // The burst of four windows is too short to be speech and is dropped. The silence on both
    // sides then merges into one gap, so one pause is counted, not two.
    ASSERT_EQ(burst.runs.size(), 2u);
    EXPECT_EQ(Cont::innerPauseCount(burst, 48000), 1);
}

}  // namespace
