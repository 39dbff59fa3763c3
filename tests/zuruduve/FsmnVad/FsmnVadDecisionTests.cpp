// The frame decision: voting ring, look-back, hang-over and the 60 s cap,
// over silence probabilities given directly.
#include <gtest/gtest.h>

#include <vector>

#include "zuruduve/VAD/FsmnVadManager.hpp"

using zuruduve::FsmnVadManager;
using zuruduve::FsmnVadSegment;

namespace {

// Runs of (frames, silence probability).
std::vector<float> runs(const std::vector<std::pair<int, float>>& parts) {
    std::vector<float> q;
    for (const auto& [n, p] : parts) q.insert(q.end(), static_cast<std::size_t>(n), p);
    return q;
}

}  // namespace

TEST(FsmnVadDecision, GoldenCases) {
    struct Case {
        const char* name;
        std::vector<std::pair<int, float>> parts;
        std::vector<FsmnVadSegment> expected;
    };
    const std::vector<Case> cases = {
        {"empty", {}, {}},
        {"all silence", {{500, 1.0f}}, {}},
        // The ring reaches 15 at frame 14; the look-back is clamped at 0; open at the end.
        {"all speech", {{300, 0.0f}}, {{0, 3000}}},
        // Silent again at frame 204 (sum 15), the counter reaches 80 at 283.
        {"speech then silence", {{200, 0.0f}, {200, 1.0f}}, {{0, 2130}}},
        // Speech from frame 64, opened at 29, closed at 233 - 70.
        {"silence speech silence", {{50, 1.0f}, {100, 0.0f}, {300, 1.0f}}, {{290, 1630}}},
        // Exactly 0.2 is a speech frame; just above it is not.
        {"threshold inclusive", {{300, 0.2f}}, {{0, 3000}}},
        {"threshold exclusive", {{300, 0.20001f}}, {}},
        // 14 speech frames never reach a sum of 15.
        {"too short", {{100, 1.0f}, {14, 0.0f}, {100, 1.0f}}, {}},
        // While the ring sum sits at 15 (frames 114 to 119) the state flips
        // every frame: speech needs 16 to stay, 15 turns silence to speech.
        // The last speech frame is 118, so the counter reaches 80 at 198.
        {"just long enough", {{100, 1.0f}, {15, 0.0f}, {200, 1.0f}}, {{790, 1280}}},
        // A pause shorter than the hang-over keeps one segment.
        {"short pause", {{100, 0.0f}, {60, 1.0f}, {100, 0.0f}, {200, 1.0f}}, {{0, 2730}}},
        // Two utterances; the second's look-back starts after the first's end.
        {"two utterances", {{100, 0.0f}, {200, 1.0f}, {100, 0.0f}, {200, 1.0f}}, {{0, 1130}, {2790, 4130}}},
        // Speech that ends within the hang-over at the signal's end closes at the last frame.
        {"speech to the end", {{100, 1.0f}, {100, 0.0f}, {50, 1.0f}}, {{790, 2500}}},
    };
    for (const auto& c : cases) EXPECT_EQ(FsmnVadManager::decide(runs(c.parts)), c.expected) << c.name;
}

TEST(FsmnVadDecision, StateNeedsSixteenToStaySpeech) {
    // After speech the ring sum falls by one per silent frame: 16 keeps
    // speech, 15 (at frame 44) does not, although 15 is enough to start.
    const auto q = runs({{40, 0.0f}, {5, 1.0f}, {200, 1.0f}});
    // Silent at frame 44 (sum 15); the counter reaches 80 at frame 123.
    EXPECT_EQ(FsmnVadManager::decide(q), (std::vector<FsmnVadSegment>{{0, 530}}));
}

// Continuous speech is cut every 60 s. The next segment opens where the last
// one ended, so the two do not overlap.
TEST(FsmnVadDecision, SixtySecondCapWithoutOverlap) {
    EXPECT_EQ(FsmnVadManager::decide(runs({{7000, 0.0f}})),
              (std::vector<FsmnVadSegment>{{0, 60000}, {60000, 70000}}));
    EXPECT_EQ(FsmnVadManager::decide(runs({{13000, 0.0f}})),
              (std::vector<FsmnVadSegment>{{0, 60000}, {60000, 120000}, {120000, 130000}}));
    // The cap counts from the segment's start, look-back included.
    const auto late = FsmnVadManager::decide(runs({{100, 1.0f}, {7000, 0.0f}}));
    ASSERT_EQ(late.size(), 2u);
    EXPECT_EQ(late[0], (FsmnVadSegment{790, 60790}));
    EXPECT_EQ(late[1], (FsmnVadSegment{60790, 71000}));
    // A signal that ends exactly at the cap gives one segment.
    EXPECT_EQ(FsmnVadManager::decide(runs({{6001, 0.0f}})), (std::vector<FsmnVadSegment>{{0, 60000}}));
    for (int frames : {5999, 6000, 6001, 6002, 12001, 20000}) {
        const auto segments = FsmnVadManager::decide(runs({{frames, 0.0f}}));
        std::int64_t last = 0;
        for (const auto& s : segments) {
            EXPECT_GE(s.startMs, last) << frames;
            EXPECT_LE(s.endMs - s.startMs, 60000) << frames;
            EXPECT_LT(s.startMs, s.endMs) << frames;
            last = s.endMs;
        }
        // Covered to the end, but for a last frame that falls on the cut.
        EXPECT_GE(segments.back().endMs, static_cast<std::int64_t>(frames - 1) * 10) << frames;
    }
}

TEST(FsmnVadDecision, SpeechAfterTheCapThenSilence) {
    // 6500 speech frames then silence: cut at 6000, the rest ends by the hang-over.
    const auto segments = FsmnVadManager::decide(runs({{6500, 0.0f}, {300, 1.0f}}));
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0], (FsmnVadSegment{0, 60000}));
    // Silent at frame 6504, the counter reaches 80 at 6583: end 6513.
    EXPECT_EQ(segments[1], (FsmnVadSegment{60000, 65130}));
}
