/*
 * Checks the hysteresis that turns speech probabilities, one per chunk of 4096 samples, into
 * speech boundaries. In streaming use, each step takes the previous state and returns a new one
 * with an optional start or end event. In offline use, a whole list of probabilities is turned
 * into padded sample ranges. Both start speech at a high threshold and look for silence below a
 * lower one, and values between them change nothing. Expected numbers assume 16000 samples a
 * second, so the usual padding of 0.1 s is 1600 samples.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "zuruduve/VAD/VadConfig.hpp"
#include "zuruduve/VAD/VadError.hpp"
#include "zuruduve/VAD/VadHysteresis.hpp"

using namespace zuruduve;
using Kind = VadStreamEvent::Kind;

namespace {

// Feeds scripted probabilities through the streaming step, 4096 samples each.
struct Stream {
    // Carries over from one feed to the next, so the order of calls within a test is part of its
    // input.
    VadStreamState state = VadStreamState::initial();
    // Minimum speech 0.15 s, minimum silence 0.45 s (7200 samples), longest speech 14 s and
    // padding 0.1 s (1600 samples).
    VadSegmentationConfig config{0.15, 0.45, 14.0, 0.1};
    std::optional<VadStreamEvent> feed(float p, std::int64_t n = 4096) {
        // The model state is handed back unchanged because no model runs here. The fixed arguments
        // are the base threshold 0.85, times in seconds switched on, and two decimals.
        auto r = VadHysteresis::streamingStep(p, n, state, state.modelState, config, 0.85f, true, 2);
        // The step reports its new state only through the result. Without this assignment each
        // chunk would be judged as if it were the first.
        state = r.state;
        return r.event;
    }
};

}  // namespace

TEST(VadTypesTest, Defaults) {
    auto c = VadConfig::defaultConfig();
    EXPECT_FLOAT_EQ(c.defaultThreshold, 0.85f);
    EXPECT_FALSE(c.debugMode);
    EXPECT_EQ(c.computeUnits, ml::MLComputeUnits::cpuAndNeuralEngine);
    const auto& s = VadSegmentationConfig::defaultConfig();
    EXPECT_EQ(s.minSpeechDuration(), 0.15);
    EXPECT_EQ(s.minSilenceDuration(), 0.75);
    EXPECT_EQ(s.maxSpeechDuration(), 14.0);
    EXPECT_EQ(s.speechPadding(), 0.1);
    EXPECT_EQ(s.silenceThresholdForSplit(), 0.3f);
    EXPECT_FALSE(s.negativeThreshold());
    EXPECT_EQ(s.negativeThresholdOffset(), 0.15f);
    EXPECT_EQ(s.minSilenceAtMaxSpeech(), 0.098);
    EXPECT_TRUE(s.useMaxPossibleSilenceAtMaxSpeech());
    auto st = VadStreamState::initial();
    EXPECT_EQ(st.modelState.hiddenState.size(), 128u);
    EXPECT_EQ(st.modelState.cellState.size(), 128u);
    EXPECT_EQ(st.modelState.context.size(), 64u);
    EXPECT_FALSE(st.triggered);
    EXPECT_FALSE(st.tempEndSample);
    EXPECT_EQ(st.processedSamples, 0);
}

TEST(VadTypesTest, RejectsOutOfRangeConfigurations) {
    const double nan = std::nan("");
    EXPECT_THROW(VadSegmentationConfig(0.15, 0.75, 0.0), std::invalid_argument);
    EXPECT_THROW((void)VadSegmentationConfig(-0.1, 0.75), std::invalid_argument);
    EXPECT_THROW(VadSegmentationConfig(0.15, 0.75, 14.0, 0.1, 1.5f), std::invalid_argument);
    EXPECT_THROW(VadSegmentationConfig(0.15, 0.75, 14.0, 0.1, 0.3f, -0.1f), std::invalid_argument);
    // NaN compares false with any bound, so a plain check for values below zero would let it
    // through. It has to be refused on its own.
    EXPECT_THROW((void)VadSegmentationConfig(nan, 0.75), std::invalid_argument);
    // An infinite maximum is valid and means that speech is never split for its length.
    EXPECT_NO_THROW(VadSegmentationConfig(0.15, 0.75, std::numeric_limits<double>::infinity()));
}

TEST(VadTypesTest, Thresholds) {
    VadSegmentationConfig d;
    // 0.005 - 0.15 would be negative, so the off threshold is held at a floor of 0.01.
    EXPECT_EQ(d.effectiveNegativeThreshold(0.005f), 0.01f);
    EXPECT_EQ(d.speechOnThreshold(0.005f), 0.005f);
    EXPECT_EQ(d.effectiveNegativeThreshold(0.85f), 0.85f - 0.15f);
    VadSegmentationConfig n(0.15, 0.75, 14.0, 0.1, 0.3f, 0.9f, 0.15f);
    // With an explicit off threshold, the on threshold is that value plus the offset: 0.9 + 0.15 =
    // 1.05, capped at 1.
    EXPECT_EQ(n.speechOnThreshold(0.85f), 1.0f);
    EXPECT_EQ(n.effectiveNegativeThreshold(0.85f), 0.9f);
}

TEST(VadTypesTest, SegmentAndError) {
    VadSegment s(1.5, 2.25);
    EXPECT_EQ(s.startSample(16000), 24000);
    EXPECT_EQ(s.endSample(16000), 36000);
    EXPECT_EQ(s.sampleCount(16000), 12000);
    EXPECT_DOUBLE_EQ(s.duration(), 0.75);
    // NaN has no sample index, so the conversion throws instead of returning an arbitrary integer.
    EXPECT_THROW(VadSegment(std::nan(""), 1).startSample(16000), std::out_of_range);
    EXPECT_STREQ(VadError::modelProcessingFailed("No VAD output").what(), "Model processing failed: No VAD output");
    EXPECT_STREQ(VadError::notInitialized().what(), "VAD system not initialized");
    EXPECT_STREQ(VadError::modelLoadingFailed().what(), "Failed to load VAD model");
}

TEST(VadStreamingTest, FirstChunkSpeechStartsAtZero) {
    Stream s;
    s.config = VadSegmentationConfig{};
    auto e = s.feed(0.9f);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, Kind::speechStart);
    // Padding would move the start to -1600, so it is clamped to the beginning of the stream.
    EXPECT_EQ(e->sampleIndex, 0);
    EXPECT_EQ(e->time, 0.0);
    EXPECT_TRUE(s.state.triggered);
    EXPECT_EQ(s.state.processedSamples, 4096);
}

TEST(VadStreamingTest, StartIsPaddedBack) {
    Stream s;
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(s.feed(0.1f));
    auto e = s.feed(0.9f);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->isStart());
    // The fourth chunk begins at 3 x 4096 = 12288, and 1600 samples of padding give 10688. That is
    // 0.668 s, rounded to 0.67 below.
    EXPECT_EQ(e->sampleIndex, 10688);
    EXPECT_EQ(e->time, 0.67);
}

namespace {
// Speech from chunk 0 to 9, then chunks 10, 11, 12 with the given probabilities.
Stream endScenario(float p11, std::optional<VadStreamEvent>* after12) {
    Stream s;
    for (int i = 0; i < 10; ++i) s.feed(0.9f);
    EXPECT_FALSE(s.feed(0.5f));
    // The pending end is the sample count after the first silent chunk, 11 x 4096 = 45056, not the
    // place where that chunk began.
    EXPECT_EQ(s.state.tempEndSample, 45056);
    EXPECT_FALSE(s.feed(p11));
    *after12 = s.feed(0.1f);
    return s;
}
}  // namespace

TEST(VadStreamingTest, EndAfterMinimumSilence) {
    std::optional<VadStreamEvent> e;
    auto s = endScenario(0.2f, &e);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->isEnd());
    // After chunk 12 the silence measures 53248 - 45056 = 8192 samples, at least the 7200
    // required. The event goes back one chunk to where the silence began and adds the padding:
    // 45056 - 4096 + 1600 = 42560.
    EXPECT_EQ(e->sampleIndex, 42560);
    EXPECT_EQ(e->time, 2.66);
    EXPECT_FALSE(s.state.triggered);
    EXPECT_FALSE(s.state.tempEndSample);
}

TEST(VadStreamingTest, BetweenThresholdsKeepsPendingEnd) {
    std::optional<VadStreamEvent> e;
    // 0.75 lies between the off threshold of about 0.7 and the on threshold of 0.85. It neither
    // clears nor moves the pending end, so the event is the same as after real silence.
    endScenario(0.75f, &e);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->sampleIndex, 42560);
}

TEST(VadStreamingTest, SpeechCancelsPendingEnd) {
    std::optional<VadStreamEvent> e;
    auto s = endScenario(0.9f, &e);
    EXPECT_FALSE(e);
    EXPECT_TRUE(s.state.triggered);
    // Chunk 11 cleared the old pending end, so the silence in chunk 12 starts a new one at 13 x
    // 4096 = 53248, and the minimum silence is counted from there.
    EXPECT_EQ(s.state.tempEndSample, 53248);
}

TEST(VadStreamingTest, OffThresholdIsFloatArithmetic) {
    Stream s;
    s.feed(0.9f);
    s.feed(0.7f);  // 0.7 < 0.85f - 0.15f
    // The float difference comes out slightly above 0.7f, so 0.7 counts as silence and sets a
    // pending end after two chunks, 2 x 4096 = 8192.
    EXPECT_EQ(s.state.tempEndSample, 8192);
}

TEST(VadStreamingTest, NegativeThresholdFixesOnThreshold) {
    Stream s;
    s.config = VadSegmentationConfig(0.15, 0.45, 14.0, 0.1, 0.3f, 0.4f, 0.15f);
    // The explicit off threshold of 0.4 plus the offset of 0.15 puts the on threshold at 0.55,
    // replacing the base of 0.85. The bound is inclusive: 0.55 starts speech and 0.54 does not.
    EXPECT_FALSE(s.feed(0.54f));
    EXPECT_TRUE(s.feed(0.55f));
}

TEST(VadStreamingTest, ShortFinalChunk) {
    Stream s;
    for (int i = 0; i < 3; ++i) s.feed(0.9f);
    s.feed(0.1f);  // pending end 16384
    s.feed(0.1f);
    auto e = s.feed(0.1f, 1000);  // 21480 - 16384 < 7200: nothing yet
    EXPECT_FALSE(e);
    EXPECT_EQ(s.state.processedSamples, 4096 * 5 + 1000);
    e = s.feed(0.1f, 1000);  // 22480 - 16384 < 7200
    EXPECT_FALSE(e);
    e = s.feed(0.1f, 1000);  // 23480 - 16384 = 7096
    EXPECT_FALSE(e);
    e = s.feed(0.1f, 1000);  // 8096 >= 7200
    ASSERT_TRUE(e);
    // The length subtracted is that of the chunk that completes the silence, 1000, not the 4096 of
    // the chunk that set the pending end. The result is 16984.
    EXPECT_EQ(e->sampleIndex, 16384 + 1600 - 1000);
}

TEST(VadStreamingTest, WithoutSecondsAndNaN) {
    Stream s;
    // Called directly because feed always asks for seconds. With them switched off the event keeps
    // its sample index and leaves the time empty.
    auto r = VadHysteresis::streamingStep(0.9f, 4096, s.state, s.state.modelState, s.config, 0.85f, false, 2);
    ASSERT_TRUE(r.event);
    EXPECT_FALSE(r.event->time);
    s.state = r.state;
    s.feed(0.1f);
    ASSERT_TRUE(s.state.tempEndSample);
    s.feed(std::nanf(""));  // counts as between the thresholds
    EXPECT_TRUE(s.state.triggered);
    EXPECT_EQ(s.state.tempEndSample, 8192);
    EXPECT_EQ(s.state.processedSamples, 3 * 4096);
}

// ---- Offline segmentation ----

namespace {
using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;
// L is the signal length in samples. It bounds the last range, since the signal may stop before
// the final chunk is full.
Ranges detect(const std::vector<float>& p, std::int64_t L, const VadSegmentationConfig& c = VadSegmentationConfig{}) {
    return VadHysteresis::detectSpeechSampleRanges(p, L, 0.85f, c);
}
// One second is reduced by a chunk and both paddings before it is compared: 16000 - 4096 - 3200 =
// 8704 samples.
const VadSegmentationConfig maxOneSecond(0.15, 0.75, 1.0);
}  // namespace

TEST(VadSegmentationTest, OneSegment) {
    std::vector<float> p{0.1f, 0.9f, 0.9f, 0.9f, 0.2f, 0.2f, 0.2f, 0.2f, 0.1f, 0.1f};
    // Speech begins at chunk 1 (4096) and silence at chunk 4 (16384). Padding of 1600 widens this
    // to 2496 and 17984, which are 0.156 s and 1.124 s below.
    EXPECT_EQ(detect(p, 40960), (Ranges{{2496, 17984}}));
    auto segs = VadHysteresis::segments(p, 40960, VadSegmentationConfig{}, 0.85f);
    ASSERT_EQ(segs.size(), 1u);
    EXPECT_DOUBLE_EQ(segs[0].startTime, 0.156);
    EXPECT_DOUBLE_EQ(segs[0].endTime, 1.124);
}

TEST(VadSegmentationTest, SplitAtCandidateThenCutWithoutOne) {
    std::vector<float> p{0.9f, 0.2f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f};
    // At chunk 3 (12288) the speech exceeds 8704 samples and is split at the silence of chunk 1:
    // it ends at 4096 + 1600 and resumes at 8192 - 1600. At chunk 5 (20480) it is too long again
    // with no silence to use, so it is cut there, and chunk 6 starts anew at 24576 - 1600 = 22976.
    EXPECT_EQ(detect(p, 28672, maxOneSecond), (Ranges{{0, 5696}, {6592, 22080}, {22976, 28672}}));
}

TEST(VadSegmentationTest, LongestCandidateEndingAtCurrentChunkGoesIdle) {
    std::vector<float> p{0.9f, 0.5f, 0.5f, 0.9f, 0.9f, 0.9f, 0.9f};
    // The silence covers chunks 1 and 2 and ends at 12288, just where chunk 3 triggers the split.
    // No later part is left to resume from, so the detector goes idle and speech starts again at
    // chunk 4: 16384 - 1600 = 14784.
    EXPECT_EQ(detect(p, 28672, maxOneSecond), (Ranges{{0, 5696}, {14784, 28672}}));
}

TEST(VadSegmentationTest, MostRecentCandidateWhenNotUsingLongest) {
    // Candidates (4096, 8192, 0.5) and (16384, 4096, 0.5); neither passes 0.3.
    std::vector<float> p{0.9f, 0.5f, 0.5f, 0.9f, 0.5f, 0.9f, 0.9f, 0.9f};
    VadSegmentationConfig longest(0.15, 0.75, 1.6);
    // The final false selects the most recent candidate instead of the longest. All other values
    // equal those of the first configuration, so any difference in the result comes from this
    // flag.
    VadSegmentationConfig recent(0.15, 0.75, 1.6, 0.1, 0.3f, std::nullopt, 0.15f, 0.098, false);
    // maxSpeech = 25600 - 4096 - 3200 = 18304; chunk 5 (20480) triggers the split.
    auto a = detect(p, 32768, longest);
    auto b = detect(p, 32768, recent);
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    EXPECT_EQ(a[0].second, 4096 + 1600);   // split at the longest candidate's start
    EXPECT_EQ(b[0].second, 16384 + 1600);  // split at the most recent one
}

TEST(VadSegmentationTest, SilenceOfExactlyMinSilenceAtMaxIsNoCandidate) {
    // minSilenceAtMax = 4096 samples exactly: the one-chunk silence is not remembered.
    VadSegmentationConfig c(0.15, 0.75, 1.0, 0.1, 0.3f, std::nullopt, 0.15f, 0.256);
    // The same probabilities as in SplitAtCandidateThenCutWithoutOne. Only the limit for
    // remembering a silence differs, raised from 0.098 s (1568 samples) to 0.256 s, and the
    // comparison is strict.
    std::vector<float> p{0.9f, 0.2f, 0.9f, 0.9f, 0.9f, 0.9f, 0.9f};
    // No candidate: at chunk 3 the range (0, 12288) is cut and the detector goes idle.
    EXPECT_EQ(detect(p, 28672, c), (Ranges{{0, 13888}, {14784, 28672}}));
}

TEST(VadSegmentationTest, CloseRangesMeetHalfway) {
    VadSegmentationConfig c(0.15, 0.0);  // minSilence 0: one silent chunk ends speech at its start
    std::vector<float> p{0.9f, 0.1f, 0.9f, 0.9f};
    // Ranges (0, 4096) and (8192, 16384): gap 4096 >= 3200, so plain padding.
    EXPECT_EQ(detect(p, 16384, c), (Ranges{{0, 5696}, {6592, 16384}}));
    // Padding 0.3 s (4800): the gap of 4096 is below 9600, so each side moves by 2048 and they meet.
    VadSegmentationConfig wide(0.15, 0.0, 14.0, 0.3);
    EXPECT_EQ(detect(p, 16384, wide), (Ranges{{0, 6144}, {6144, 16384}}));
}

TEST(VadSegmentationTest, ShortSpeechAtEndAndEmptyInput) {
    std::vector<float> p{0.1f, 0.1f, 0.9f};
    EXPECT_TRUE(detect(p, 8192 + 2000).empty());  // L - S = 2000 < 2400
    // A full last chunk gives 4096 samples of speech, above the minimum of 0.15 s or 2400. The
    // start is padded back to 8192 - 1600 = 6592, and the end stays at the signal length.
    EXPECT_EQ(detect(p, 8192 + 4096), (Ranges{{6592, 12288}}));
    EXPECT_TRUE(detect({}, 1000).empty());
    EXPECT_TRUE(VadHysteresis::segments(p, 0, VadSegmentationConfig{}, 0.85f).empty());
}

TEST(VadSegmentationTest, PaddingSharesGapsNarrowerThanTwoPaddings) {
    // 2000 samples apart with padding 1600: each side moves by 1000 and they meet.
    EXPECT_EQ(VadHysteresis::padRanges({{10000, 20000}, {22000, 30000}}, 40000, 1600),
              (Ranges{{8400, 21000}, {21000, 31600}}));
    // An odd gap leaves one sample between them.
    EXPECT_EQ(VadHysteresis::padRanges({{10000, 20000}, {20001, 30000}}, 40000, 1600),
              (Ranges{{8400, 20000}, {20001, 31600}}));
    // Clamped into the signal.
    EXPECT_EQ(VadHysteresis::padRanges({{1000, 39000}}, 40000, 1600), (Ranges{{0, 40000}}));
    EXPECT_TRUE(VadHysteresis::padRanges({}, 40000, 1600).empty());
}

TEST(VadStreamingTest, ExplicitOffThresholdIgnoresTheBase) {
    // The bases lie on both sides of the derived on threshold of 0.55. If the base were still
    // used, 0.54 would start speech at 0.3, and 0.55 would not at 0.99.
    for (float base : {0.85f, 0.3f, 0.99f}) {
        SCOPED_TRACE(base);
        VadSegmentationConfig c(0.15, 0.45, 14.0, 0.1, 0.3f, 0.4f, 0.15f);
        // Both start probes use this one idle state and both end probes use r.state, so no probe
        // depends on the outcome of another.
        auto idle = VadStreamState::initial();
        EXPECT_FALSE(VadHysteresis::streamingStep(0.54f, 4096, idle, idle.modelState, c, base, true, 2).event);
        auto r = VadHysteresis::streamingStep(0.55f, 4096, idle, idle.modelState, c, base, true, 2);
        ASSERT_TRUE(r.event);
        // Off is 0.4 exactly: 0.4 itself is not below it, 0.39 is.
        auto between = VadHysteresis::streamingStep(0.4f, 4096, r.state, r.state.modelState, c, base, true, 2);
        EXPECT_FALSE(between.state.tempEndSample);
        auto below = VadHysteresis::streamingStep(0.39f, 4096, r.state, r.state.modelState, c, base, true, 2);
        EXPECT_EQ(below.state.tempEndSample, 8192);
    }
}

TEST(VadStreamingTest, TimeResolution) {
    // 10688 / 16000 = 0.668: 0.67 at two decimals, 0.7 at one, 1 at none, exact at four.
    struct Case {
        int resolution;
        double expected;
    };
    for (auto c : {Case{2, 0.67}, Case{1, 0.7}, Case{0, 1.0}, Case{4, 0.668}}) {
        Stream s;
        for (int i = 0; i < 3; ++i) s.feed(0.1f);
        // Called directly because feed fixes the number of decimals at two. The stream is rebuilt
        // for each case, so every start comes from idle after three silent chunks.
        auto r = VadHysteresis::streamingStep(0.9f, 4096, s.state, s.state.modelState, s.config, 0.85f, true,
                                              c.resolution);
        ASSERT_TRUE(r.event);
        EXPECT_EQ(r.event->time, c.expected) << c.resolution;
    }
}

TEST(VadStreamingTest, IdleSilenceAndSpeechInsideSpeechEmitNothing) {
    Stream s;
    EXPECT_FALSE(s.feed(0.1f));
    EXPECT_FALSE(s.state.triggered);
    EXPECT_FALSE(s.state.tempEndSample);
    EXPECT_FALSE(s.feed(0.8f));  // between the thresholds while idle: still idle
    EXPECT_FALSE(s.state.triggered);
    EXPECT_TRUE(s.feed(0.9f));
    EXPECT_FALSE(s.feed(0.95f));  // speech inside speech: no second start
    EXPECT_TRUE(s.state.triggered);
    // The sample count advances with every chunk, whether or not an event comes out.
    EXPECT_EQ(s.state.processedSamples, 4 * 4096);
}
