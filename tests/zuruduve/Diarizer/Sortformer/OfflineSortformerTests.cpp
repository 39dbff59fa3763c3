/*
 * Follows offline Sortformer diarization from the matching of speaker slots up to whole
 * recordings. A recording becomes mel frames, which are cut into windows of at most 3072; each
 * window yields one row of 4 slot values per 8 mel frames, and rows covered by more than one
 * window are averaged. The merging tests replace the model with a runner that records its calls,
 * so window positions and averages can be checked exactly. The fixture tests run small generated
 * models, from a hub or a local path, and need initialize before processComplete.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/AudioFixtures.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/SortformerModels.hpp"
#include "tests/zuruduve/Download/HubFixture.hpp"
#include "zuruduve/Diarizer/Sortformer/Offline/OfflineSortformerDiarizer.hpp"
#include "zuruduve/Diarizer/Sortformer/Offline/SortformerSpeakerStitcher.hpp"
#include "zuruduve/Diarizer/Sortformer/SortformerError.hpp"

using namespace zuruduve;
using Precision = ModelNames::Sortformer::ModelPrecision;

namespace {

// A window runner that records where each window starts and how long it is,
// and returns `values[k]` on every slot of window k.
struct FakeWindows {
    std::vector<float> values;
    std::vector<std::pair<std::int64_t, std::int64_t>> calls;
    // The lambda keeps a pointer to this object, so the FakeWindows must outlive the runner made
    // from it.
    OfflineSortformerDiarizer::WindowRunner runner() {
        return [this](std::int64_t first, std::int64_t frames) {
            // calls.size() is the index of the current window only until the next line records it,
            // so the value has to be picked first. The modulo starts over when there are more
            // windows than values.
            const float v = values[calls.size() % values.size()];
            calls.emplace_back(first, frames);
            // A full window's worth of rows is returned even for a shorter last window: 3072 / 8 =
            // 384 rows of 4 slots. The merge takes the rows it needs from the front.
            return std::vector<float>(384 * 4, v);
        };
    }
};

// Rows lie one after another with 4 slots each, so frame 2, slot 1 is element 9.
float at(const OfflineSortformerDiarizer::Merged& m, std::int64_t frame, std::int64_t slot) {
    return m.predictions[static_cast<std::size_t>(frame * 4 + slot)];
}

}  // namespace

TEST(SortformerSpeakerStitcher, FindsThePermutationThatAgreesMost) {
    struct Case {
        const char* what;
        std::vector<float> global, window;
        std::int64_t frames, slots;
        std::vector<std::int64_t> expected;
    };
    // Entry q of the result is the global slot that window slot q belongs to. In the swapped pair,
    // window slot 0 is active where global slot 1 is, which gives {1, 0}. Silence, ties and too
    // few values fall back to the identity, so a window without evidence keeps its slot order.
    const std::vector<Case> cases = {
        {"silent global rows", {0, 0, 0, 0}, {1, 0, 0, 1}, 2, 2, {0, 1}},
        {"swapped pair", {1, 0, 0, 1, 1, 0}, {0, 1, 1, 0, 0, 1}, 3, 2, {1, 0}},
        {"four permuted slots",
         {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1},
         // window slot q carries global slot (q + 1) % 4
         {0, 0, 0, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0},
         4, 4, {1, 2, 3, 0}},
        {"ties", {0.5f, 0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f, 0.5f}, 2, 2, {0, 1}},
        {"too few values", {1, 0, 0}, {0, 1, 1, 0}, 2, 2, {0, 1}},
        {"no frames", {}, {}, 0, 3, {0, 1, 2}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SortformerSpeakerStitcher::alignment(c.global, c.window, c.frames, c.slots), c.expected) << c.what;
}

TEST(OfflineSortformerWindows, ThePresetCoversARecordingInThreeAveragedWindows) {
    FakeWindows fake{{1.0f, 0.5f, 0.25f}, {}};
    const auto m = OfflineSortformerDiarizer::mergeWindows(OfflineSortformerConfig::offlineV2_1(), 6001, fake.runner());
    // 6001 mel frames at 8 per output frame make 750.125, rounded up to 751.
    EXPECT_EQ(m.totalFrames, 751);
    EXPECT_EQ(m.windows, 3);
    ASSERT_EQ(m.predictions.size(), 751u * 4);
    // Windows start 2272 mel frames apart, so neighbours share 800, or 100 output frames. The last
    // one is cut to what is left: 6001 - 4544 = 1457.
    EXPECT_EQ(fake.calls, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 3072}, {2272, 3072}, {4544, 1457}}));
    struct Range {
        std::int64_t from, to;
        float value;
    };
    // Window 0 covers frames 0 to 383, window 1 284 to 667 and window 2 568 to 750. Shared frames
    // hold the plain mean, (1 + 0.5) / 2 = 0.75 and (0.5 + 0.25) / 2 = 0.375, with no fade across
    // the overlap. The slots of a window are equal, so slot matching cannot affect the values.
    for (const Range r : {Range{0, 283, 1.0f}, Range{284, 383, 0.75f}, Range{384, 567, 0.5f}, Range{568, 667, 0.375f},
                          Range{668, 750, 0.25f}})
        for (std::int64_t f = r.from; f <= r.to; ++f)
            for (int s = 0; s < 4; ++s) ASSERT_FLOAT_EQ(at(m, f, s), r.value) << "frame " << f;
}

TEST(OfflineSortformerWindows, OverlapIsClampedOrLeftOut) {
    {
        FakeWindows fake{{1.0f, 0.5f}, {}};
        auto none = OfflineSortformerConfig(Precision::fp16, 0);
        const auto m = OfflineSortformerDiarizer::mergeWindows(none, 6001, fake.runner());
        EXPECT_EQ(fake.calls, (std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 3072}, {3072, 2929}}));
        // Without overlap nothing is averaged: frame 383 is the last of window 0 and frame 384 the
        // first of window 1.
        EXPECT_FLOAT_EQ(at(m, 383, 0), 1.0f);
        EXPECT_FLOAT_EQ(at(m, 384, 0), 0.5f);
    }
    {
        // 500 becomes 383: one output frame (8 mel frames) per step, and the
        // frame covered by three windows holds 1/4, 1/4 and 1/2 of them.
        FakeWindows fake{{1.0f, 2.0f, 4.0f, 8.0f, 16.0f}, {}};
        const auto m = OfflineSortformerDiarizer::mergeWindows(OfflineSortformerConfig(Precision::fp16, 500), 3100,
                                                               fake.runner());
        // The fourth window ends at 24 + 3072 = 3096, short of 3100, so a fifth is needed and gets
        // 3100 - 32 = 3068.
        EXPECT_EQ(fake.calls, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                                  {0, 3072}, {8, 3072}, {16, 3072}, {24, 3072}, {32, 3068}}));
        EXPECT_FLOAT_EQ(at(m, 0, 1), 1.0f);
        EXPECT_FLOAT_EQ(at(m, 1, 1), 1.5f);
        // Each new window is averaged half and half with what has been merged so far: (1 + 2) / 2
        // = 1.5, then (1.5 + 4) / 2 = 2.75. A mean over the three windows would give 7 / 3
        // instead.
        EXPECT_FLOAT_EQ(at(m, 2, 1), 0.25f * 1 + 0.25f * 2 + 0.5f * 4);
    }
}

TEST(OfflineSortformerWindows, AShortWindowResultIsRefused) {
    const auto e = testsupport::caught<SortformerError>([] {
        // 800 mel frames need 100 rows. The runner returns 99, and the merge throws rather than
        // filling the gap.
        OfflineSortformerDiarizer::mergeWindows(OfflineSortformerConfig::offlineV2_1(), 800,
                                                [](std::int64_t, std::int64_t) { return std::vector<float>(99 * 4); });
    });
    EXPECT_EQ(e, SortformerError::inferenceFailed("Missing speaker_preds"));
}

namespace {

struct OfflineSortformerTest : hubtest::HubTest {
    // 1 kHz for 4 s, silence for 4 s, 7 kHz for 4 s.
    static std::vector<float> twoVoices() {
        std::vector<float> v(192000, 0.0f);
        for (std::size_t i = 0; i < 64000; ++i) {
            v[i] = 0.9f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / 16000.0));
            // The second tone starts at sample 128000, which is 8 s. 7 kHz stays below the 8 kHz
            // limit of 16 kHz audio, so it is not folded onto another frequency.
            v[128000 + i] = 0.9f * static_cast<float>(std::sin(2 * M_PI * 7000.0 * static_cast<double>(i) / 16000.0));
        }
        return v;
    }
};

std::vector<std::pair<float, float>> spans(const DiarizerTimeline& t, std::int64_t slot) {
    std::vector<std::pair<float, float>> out;
    const auto speakers = t.speakers();
    const auto it = speakers.find(slot);
    // A slot the timeline does not know counts as having no segments, which lets the tests ask for
    // a silent slot directly.
    if (it == speakers.end()) return out;
    for (const auto& s : it->second->finalizedSegments()) out.emplace_back(s.startTime(), s.endTime());
    return out;
}

}  // namespace

TEST_F(OfflineSortformerTest, DiarizesARecordingFromTheHub) {
    testsupport::serveOfflineSortformerModel(hub, {}, tmp / "published");
    OfflineSortformerDiarizer d;
    EXPECT_FALSE(d.isAvailable());
    EXPECT_EQ(testsupport::caught<SortformerError>([&] { d.processComplete(twoVoices()); }),
              SortformerError::notInitialized());
    d.initialize(OfflineSortformerModels::loadFromHuggingFace(d.config(), models));
    ASSERT_TRUE(d.isAvailable());

    const auto t = d.processComplete(twoVoices(), 16000.0);
    // 192000 samples at 160 per hop give 1201 mel frames, and 1201 / 8 rounds up to 151.
    EXPECT_EQ(t->numFinalizedFrames(), 151);
    EXPECT_EQ(t->numTentativeFrames(), 0);
    const auto low = spans(*t, 1), high = spans(*t, 3);
    ASSERT_EQ(low.size(), 1u);
    ASSERT_EQ(high.size(), 1u);
    EXPECT_NEAR(low[0].first, 0.0f, 0.1f);
    // Edges can only fall on output frames of 0.08 s, so the tolerance of 0.2 s allows for about
    // two of them.
    EXPECT_NEAR(low[0].second, 4.0f, 0.2f);
    EXPECT_NEAR(high[0].first, 8.0f, 0.2f);
    EXPECT_NEAR(high[0].second, 12.0f, 0.2f);
    EXPECT_TRUE(spans(*t, 0).empty());
    EXPECT_TRUE(logs.contains("Offline diarization: 1 window(s), 151 frames"));

    // Each call returns a new timeline; nothing is run for no samples.
    const auto again = d.processComplete(twoVoices());
    // This compares the pointers, the next line the contents: a new object with equal predictions
    // shows that nothing carries over from the first call.
    EXPECT_NE(again, t);
    EXPECT_EQ(again->finalizedPredictions(), t->finalizedPredictions());
    const auto empty = d.processComplete(std::vector<float>{});
    EXPECT_EQ(empty->numFinalizedFrames(), 0);
    EXPECT_FALSE(empty->hasSegments());

    // A 48 kHz file is decoded and resampled to the same result shape.
    std::vector<float> at48k(576000, 0.0f);
    // 192000 samples at 48 kHz are 4 s of tone within 12 s of audio, the same layout as the first
    // voice above.
    for (std::size_t i = 0; i < 192000; ++i)
        at48k[i] = 0.9f * static_cast<float>(std::sin(2 * M_PI * 1000.0 * static_cast<double>(i) / 48000.0));
    testsupport::writeFloatWav(tmp / "talk.wav", 48000, 1, at48k);
    const auto fromFile = d.processComplete(tmp / "talk.wav");
    EXPECT_NEAR(static_cast<double>(fromFile->numFinalizedFrames()), 151.0, 1.0);
    const auto low48 = spans(*fromFile, 1);
    ASSERT_EQ(low48.size(), 1u);
    EXPECT_NEAR(low48[0].second, 4.0f, 0.2f);
    const auto fromBuffer = d.processComplete(at48k, 48000.0);
    EXPECT_EQ(fromBuffer->numFinalizedFrames(), fromFile->numFinalizedFrames());

    // A second diarizer loads the cached model without another download.
    const auto downloads = resolvedPaths().size();
    // Makes sure the first load really went through the hub; with a count of 0 the comparison
    // below would prove nothing.
    EXPECT_GT(downloads, 0u);
    OfflineSortformerDiarizer second;
    second.initialize(OfflineSortformerModels::loadFromHuggingFace(second.config(), models));
    EXPECT_EQ(resolvedPaths().size(), downloads);
    EXPECT_TRUE(logs.contains("Downloading offline Sortformer model: v3/fp16/SortformerOffline_v2.1.mlmodelc..."));
}

TEST_F(OfflineSortformerTest, LoadsALocalModelAndRefusesShortPredictions) {
    const auto path = testsupport::OfflineSortformerModelWriter{12}.write(tmp / "local");
    OfflineSortformerDiarizer d;
    d.initialize(path, ml::MLComputeUnits::cpuOnly);
    EXPECT_TRUE(logs.contains("Loaded offline Sortformer model in "));
    EXPECT_TRUE(logs.contains("(computeUnits=0)"));
    // Two seconds need 26 frames; the model gives 12.
    EXPECT_EQ(testsupport::caught<SortformerError>([&] { d.processComplete(std::vector<float>(32000, 0.1f)); }),
              SortformerError::inferenceFailed("Missing speaker_preds"));
    // A failed run does not unload the model.
    EXPECT_TRUE(d.isAvailable());
}

TEST_F(OfflineSortformerTest, HalfPrecisionPredictionsGiveTheSameTimeline) {
    testsupport::OfflineSortformerModelWriter half;
    half.float16Predictions = true;
    OfflineSortformerDiarizer d, reference;
    d.initialize(half.write(tmp / "half"), ml::MLComputeUnits::cpuOnly);
    reference.initialize(testsupport::OfflineSortformerModelWriter{}.write(tmp / "full"), ml::MLComputeUnits::cpuOnly);
    const auto t = d.processComplete(twoVoices(), 16000.0);
    const auto want = reference.processComplete(twoVoices(), 16000.0);
    EXPECT_EQ(t->numFinalizedFrames(), 151);
    // Segments must match exactly, since half precision may not move a frame across the speaker
    // threshold. The raw values below may differ by 1e-3, as half precision rounds in steps of
    // about 0.0005 just below 1.
    EXPECT_EQ(spans(*t, 1), spans(*want, 1));
    EXPECT_EQ(spans(*t, 3), spans(*want, 3));
    const auto got = t->finalizedPredictions(), expected = want->finalizedPredictions();
    ASSERT_EQ(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 1e-3f);
}
