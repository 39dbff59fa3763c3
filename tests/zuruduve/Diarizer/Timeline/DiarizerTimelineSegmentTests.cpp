/*
 * Feeds speech probabilities to a timeline and compares the segments it reports with expected
 * ones. Values are frame-major, one per slot for each frame; a call passes a finalized batch,
 * which the timeline keeps, and a tentative one, which the next call replaces. State carried
 * between calls is where results could drift, so one test cuts random input into chunks and
 * demands the same segments, stored lists and internal state as a single rebuild over the whole.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

#include "zuruduve/Diarizer/DiarizerTimeline/DiarizerTimeline.hpp"

using namespace zuruduve;

namespace {

struct Expected {
    std::int64_t start, end;
    float activity;
};

struct SequenceCase {
    const char* name;
    std::function<void(DiarizerTimelineConfig&)> tweak;
    std::vector<float> finalized;  // one slot
    std::vector<float> tentative;
    std::vector<Expected> finalizedSegments;
    std::vector<Expected> tentativeSegments;
};

const float kNaN = std::numeric_limits<float>::quiet_NaN();

void expectSegments(const std::vector<DiarizerSegment>& got, const std::vector<Expected>& want, bool finalized,
                    const char* name) {
    // ASSERT leaves this helper at once on a size mismatch, which keeps the loop from indexing
    // past the shorter list; the calling test goes on.
    ASSERT_EQ(got.size(), want.size()) << name << (finalized ? " finalized" : " tentative");
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].startFrame, want[i].start) << name;
        EXPECT_EQ(got[i].endFrame, want[i].end) << name;
        EXPECT_NEAR(got[i].activity, want[i].activity, 1e-6f) << name;
        EXPECT_EQ(got[i].isFinalized, finalized) << name;
    }
}

}  // namespace

TEST(DiarizerTimelineSegments, WorkedSequences) {
    // The logit of 0.9 is ln(0.9 / 0.1) = ln 9 and that of 0.5 is 0, so the mean over two such
    // frames is half of ln 9.
    const float ln9half = std::log(9.0f) / 2;
    // With the defaults a run starts above 0.5 and lasts while values are at least 0.5.
    // minFramesOff is the widest gap still bridged: at 2, the gap 3 to 5 joins two runs into 1 to
    // 6, whose mean of 0.9 leaves out the gap's zeros (0.54 with them). It stays tentative because
    // one frame of silence could still be bridged. A gap of 3 ends the segment. Onset padding may
    // give a negative start.
    const std::vector<SequenceCase> cases = {
        {"one run below the horizon", nullptr, {0, .9f, .9f, 0, 0}, {}, {{1, 3, .9f}}, {}},
        {"bridged gap stays pending", [](auto& c) { c.minFramesOff = 2; }, {0, .9f, .9f, 0, 0, .9f, 0}, {}, {},
         {{1, 6, .9f}}},
        {"gap too wide emits", [](auto& c) { c.minFramesOff = 2; }, {0, .9f, .9f, 0, 0, 0, .9f, 0}, {},
         {{1, 3, .9f}}, {{6, 7, .9f}}},
        {"short run dropped", [](auto& c) { c.minFramesOn = 3; }, {0, .9f, .9f, 0, 0}, {}, {}, {}},
        {"short run keeps pending segment",
         [](auto& c) {
             // The gap at frame 5 is narrow enough to bridge, but the second run, 6 to 8, has 2
             // frames and the minimum is 3. It is dropped without stretching the first segment,
             // which still ends at 5.
             c.minFramesOn = 3;
             c.minFramesOff = 2;
         },
         {0, .9f, .9f, .9f, .9f, 0, .9f, .9f, 0}, {}, {{1, 5, .9f}}, {}},
        {"onset is strict", nullptr, {.5f, .5f, 0}, {}, {}, {}},
        {"offset is inclusive", nullptr, {.9f, .5f, .4f, 0}, {}, {{0, 2, .7f}}, {}},
        {"not a number ends and never starts", nullptr, {.9f, kNaN, kNaN, .9f}, {}, {{0, 1, .9f}}, {{3, 4, .9f}}},
        {"trailing tentative run padded", [](auto& c) { c.offsetPadFrames = 1; }, {0, .9f}, {.9f, .9f}, {},
         {{1, 5, .9f}}},
        {"open run too short for a trailing segment", [](auto& c) { c.minFramesOn = 5; }, {.9f, .9f}, {.9f}, {}, {}},
        {"onset padding reaches before frame 0", [](auto& c) { c.onsetPadFrames = 2; }, {.9f, 0, 0, 0, 0, 0}, {},
         {{-2, 1, .9f}}, {}},
        {"logit activity", [](auto& c) { c.activityType = DiarizerActivityType::logits; }, {.9f, .5f, 0, 0}, {},
         {{0, 2, ln9half}}, {}},
    };
    for (const auto& k : cases) {
        auto config = DiarizerTimelineConfig::defaultConfig(1, 0.08f);
        // Some cases keep the defaults and have no function here; calling an empty std::function
        // would throw.
        if (k.tweak) k.tweak(config);
        DiarizerTimeline t(config);
        const auto u = t.addPredictions(k.finalized, k.tentative);
        expectSegments(u.finalizedSegments, k.finalizedSegments, true, k.name);
        expectSegments(u.tentativeSegments, k.tentativeSegments, false, k.name);
        // An empty batch afterwards never re-reports a finalized segment.
        const auto again = t.addPredictions({}, {});
        EXPECT_TRUE(again.finalizedSegments.empty()) << k.name;
    }
}

TEST(DiarizerTimelineSegments, SlotsAreReportedSlotBySlot) {
    DiarizerTimeline t(DiarizerTimelineConfig::defaultConfig(2, 0.08f));
    // frame-major: slot 1 speaks first, slot 0 later.
    const auto u = t.addPredictions({0, .9f, 0, .9f, .9f, 0, 0, 0, 0, 0}, {});
    // Read in pairs, slot 1 speaks in frames 0 and 1 and slot 0 in frame 2. Slot 0 is still listed
    // first, so the result as a whole is not in time order.
    ASSERT_EQ(u.finalizedSegments.size(), 2u);
    EXPECT_EQ(u.finalizedSegments[0].speakerIndex, 0);
    EXPECT_EQ(u.finalizedSegments[0].startFrame, 2);
    EXPECT_EQ(u.finalizedSegments[1].speakerIndex, 1);
    EXPECT_EQ(u.finalizedSegments[1].startFrame, 0);
}

TEST(DiarizerTimelineSegments, NoDuplicateAfterFinalize) {
    DiarizerTimeline t(DiarizerTimelineConfig::defaultConfig(1, 0.08f));
    t.addPredictions({0, .9f, .9f}, {.9f, 0});
    t.finalize();
    auto speaker = t.speakers().at(0);
    ASSERT_EQ(speaker->finalizedSegmentCount(), 1);
    EXPECT_EQ(t.numFinalizedFrames(), 5);
    // Finalizing kept the two tentative frames, making 5, and stored the run 1 to 4. These silent
    // frames 5 to 8 must not report it again, and the next batch therefore starts at frame 9.
    const auto u = t.addPredictions({0, 0, 0, 0}, {});
    EXPECT_TRUE(u.finalizedSegments.empty());
    EXPECT_TRUE(u.tentativeSegments.empty());
    EXPECT_EQ(speaker->finalizedSegmentCount(), 1);
    const auto later = t.addPredictions({.9f, 0, 0}, {});
    ASSERT_EQ(later.finalizedSegments.size(), 1u);
    EXPECT_EQ(later.finalizedSegments[0].startFrame, 9);
}

namespace {

// Flips between speech and silence with a chance of 0.15 per frame, so a run lasts about 7 frames
// on average. The value bands, 0.45 to 1 and 0 to 0.55, overlap near the thresholds, which breaks
// up runs and gives short gaps. Filled slot by slot but stored frame by frame.
std::vector<float> speechLike(std::mt19937& rng, int frames, int slots) {
    std::vector<float> v(static_cast<std::size_t>(frames * slots));
    std::uniform_real_distribution<float> u(0, 1);
    for (int s = 0; s < slots; ++s) {
        bool on = false;
        for (int f = 0; f < frames; ++f) {
            if (u(rng) < 0.15f) on = !on;
            v[static_cast<std::size_t>(f * slots + s)] = on ? 0.45f + 0.55f * u(rng) : 0.55f * u(rng);
        }
    }
    return v;
}

// Chunks report their segments batch by batch and a rebuild slot by slot, so the two orders differ
// and must be evened out before comparing.
std::vector<DiarizerSegment> sorted(std::vector<DiarizerSegment> v) {
    std::sort(v.begin(), v.end());
    return v;
}

void expectSame(const std::vector<DiarizerSegment>& a, const std::vector<DiarizerSegment>& b, const std::string& what) {
    ASSERT_EQ(a.size(), b.size()) << what;
    for (std::size_t i = 0; i < a.size(); ++i) {
        EXPECT_EQ(a[i], b[i]) << what << " #" << i;
        EXPECT_FLOAT_EQ(a[i].activity, b[i].activity) << what << " #" << i;
        EXPECT_EQ(a[i].isFinalized, b[i].isFinalized) << what << " #" << i;
    }
}

}  // namespace

TEST(DiarizerTimelineSegments, ChunkedAndRebuiltPredictionsGiveTheSameSegments) {
    // The seed fixes each case and is named in the failure text. Draws share one generator, so
    // adding or moving one changes everything drawn after it.
    for (unsigned seed = 1; seed <= 40; ++seed) {
        std::mt19937 rng(seed);
        const int slots = 1 + static_cast<int>(rng() % 4);
        const int frames = 150 + static_cast<int>(rng() % 150);
        auto config = DiarizerTimelineConfig::defaultConfig(slots, 0.08f);
        config.onsetPadFrames = rng() % 3;
        config.offsetPadFrames = rng() % 3;
        config.minFramesOn = rng() % 4;
        config.minFramesOff = rng() % 5;
        // Onset is drawn from 0.5 to 0.7 and offset from 0.3 to 0.5, so the offset threshold does
        // not exceed the onset one.
        config.onsetThreshold = 0.5f + 0.1f * static_cast<float>(rng() % 3);
        config.offsetThreshold = 0.3f + 0.1f * static_cast<float>(rng() % 3);
        if (seed % 3 == 0) config.activityType = DiarizerActivityType::logits;
        const auto truth = speechLike(rng, frames, slots);
        const int finalFrames = frames - static_cast<int>(rng() % 12);
        const auto n = static_cast<std::size_t>(slots);
        const std::vector<float> fin(truth.begin(), truth.begin() + static_cast<std::ptrdiff_t>(finalFrames * n));
        const std::vector<float> tail(truth.begin() + static_cast<std::ptrdiff_t>(finalFrames * n), truth.end());

        DiarizerTimeline chunked(config);
        std::vector<DiarizerSegment> finalizedSeen;
        std::vector<DiarizerSegment> lastTentative;
        int at = 0;
        while (at < finalFrames) {
            const int c = std::min(finalFrames - at, static_cast<int>(rng() % 17));
            const std::vector<float> piece(fin.begin() + static_cast<std::ptrdiff_t>(at * n),
                                           fin.begin() + static_cast<std::ptrdiff_t>((at + c) * n));
            at += c;
            // Until the last chunk the tentative part is random filler that has no place in the
            // true sequence. Any trace of it left in the carried state would show up as a
            // difference from the rebuild.
            std::vector<float> tentative = at == finalFrames ? tail : speechLike(rng, static_cast<int>(rng() % 9), slots);
            auto u = chunked.addPredictions(piece, tentative);
            finalizedSeen.insert(finalizedSeen.end(), u.finalizedSegments.begin(), u.finalizedSegments.end());
            lastTentative = u.tentativeSegments;
        }
        DiarizerTimeline whole(config);
        const auto r = whole.rebuild(fin, tail, false, false);
        const std::string tag = "seed " + std::to_string(seed);
        expectSame(sorted(finalizedSeen), sorted(r.finalizedSegments), tag + " finalized");
        expectSame(sorted(lastTentative), sorted(r.tentativeSegments), tag + " tentative");
        EXPECT_EQ(chunked.finalizedPredictions(), whole.finalizedPredictions()) << tag;
        // The carried state must match too, as a difference there might not show until a later
        // batch.
        EXPECT_EQ(chunked.takeSnapshot().scratches, whole.takeSnapshot().scratches) << tag;
        const auto a = chunked.speakers(), b = whole.speakers();
        ASSERT_EQ(a.size(), b.size()) << tag;
        for (const auto& [slot, sp] : b) {
            expectSame(sorted(a.at(slot)->finalizedSegments()), sorted(sp->finalizedSegments()), tag + " stored");
            expectSame(sorted(a.at(slot)->tentativeSegments()), sorted(sp->tentativeSegments()), tag + " stored tentative");
        }
    }
}

TEST(DiarizerTimelineSegments, ExtremeSettingsSaturateInsteadOfOverflowing) {
    // Signed overflow is undefined in C++, so sums of frames and settings have to clamp at these
    // two bounds.
    constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
    constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
    const std::vector<SequenceCase> cases = {
        // Every gap is bridged, so the one segment stays pending and is reported as tentative.
        {"unbounded gap", [](auto& c) { c.minFramesOff = kMax; }, {0, .9f, 0, .9f, 0}, {}, {}, {{1, 4, .9f}}},
        // No run is ever long enough.
        {"unbounded minimum", [](auto& c) { c.minFramesOn = kMax; }, {0, .9f, .9f, 0}, {.9f}, {}, {}},
        {"unbounded minimum with padding",
         [](auto& c) {
             // The minimum is measured on the padded run: 1 to 3 becomes -2 to kMax, whose length
             // clamps to kMax and just meets a minimum of kMax. Without padding, as in the case
             // before, the run is dropped.
             c.minFramesOn = kMax;
             c.onsetPadFrames = 3;
             c.offsetPadFrames = kMax;
         },
         // Ends clamp at the largest frame rather than wrapping round.
         {0, .9f, .9f, 0}, {.9f}, {}, {{-2, kMax, .9f}}},
        // A hugely negative offset pad: the horizon saturates high, so the segment is final at once.
        {"negative offset pad", [](auto& c) { c.offsetPadFrames = kMin; }, {0, .9f, 0, 0}, {}, {{1, 2 + kMin, .9f}},
         {}},
    };
    for (const auto& k : cases) {
        auto config = DiarizerTimelineConfig::defaultConfig(1, 0.08f);
        k.tweak(config);
        DiarizerTimeline t(config);
        const auto u = t.addPredictions(k.finalized, k.tentative);
        expectSegments(u.finalizedSegments, k.finalizedSegments, true, k.name);
        expectSegments(u.tentativeSegments, k.tentativeSegments, false, k.name);
    }
}
