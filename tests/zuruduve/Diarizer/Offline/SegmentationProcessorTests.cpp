// The offline segmentation processor over the tiny powerset model and small
// purpose-built models.
#include <gtest/gtest.h>

#include <atomic>
#include <random>

#include "tests/support/Caught.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/TempDirectory.hpp"
#include "tests/zuruduve/Diarizer/Offline/OfflineModelFixture.hpp"
#include "zuruduve/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "zuruduve/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"
#include "zuruduve/Shared/ArrayAudioSampleSource.hpp"

using namespace zuruduve;
using testsupport::caught;

namespace {

// One window is 10 s of audio at 16 kHz. The model turns it into 589 frames, so a frame spans 10 /
// 589 s, about 17 ms, which is how the tests below turn a frame index into a time.
constexpr int kSamples = 160000;
constexpr int kFrames = 589;

// Counts the samples read, to see the overlap kept between windows.
class CountingSource : public AudioSampleSource {
public:
    explicit CountingSource(std::vector<float> samples) : inner_(std::move(samples)) {}
    std::int64_t sampleCount() const override { return inner_.sampleCount(); }
    void copySamples(std::span<float> destination, std::int64_t offset, std::int64_t count) const override {
        // The tally is worked out from the source length, the destination size and the request
        // instead of adding the bare `count`, because the overlap test compares the total with the
        // exact length of the recording.
        read += copiedSampleCount(sampleCount(), destination.size(), offset, count);
        inner_.copySamples(destination, offset, count);
    }
    // Mutable because copySamples is const, and atomic so that reads from several threads would
    // still add up.
    mutable std::atomic<std::int64_t> read{0};

private:
    ArrayAudioSampleSource inner_;
};

// Frame logits = `bias` (plus nothing from the audio), with `classes`
// classes and the output shaped by `rank` (2: [n * frames, classes]; 4: an
// extra axis) under `names`.
ml::MLModel constantLogits(const std::filesystem::path& path, std::vector<float> bias, int rank = 3,
                           std::vector<std::string> names = {"segments"}) {
    testsupport::ModelWriter w;
    const auto classes = static_cast<std::int64_t>(bias.size());
    auto audio = w.input("audio", "fp32", {-1, 1, kSamples});
    // The batch axis may run from 1 to 32 while the other two are fixed, so one model serves both
    // a single window and a full batch.
    w.rangeDims("audio", {{1, 32}, {1, 1}, {kSamples, kSamples}});
    // Only the shape of this slice matters: it carries the batch size through and supplies an axis
    // of 589 entries to become the frames. The sample values are cancelled by the zero weights
    // below.
    auto head = w.op("slice_by_size", {{"x", audio}, {"begin", w.ints({0, 0, 0})}, {"size", w.ints({-1, 1, kFrames})}},
                     "fp32", {-1, 1, kFrames});
    auto frames = w.op("transpose", {{"x", head}, {"perm", w.ints({0, 2, 1})}}, "fp32", {-1, kFrames, 1});
    // With zero weights the linear op yields 0 * x + bias, so each frame of each window gets
    // exactly `bias` as its logits, whatever the audio holds.
    auto weight = w.constant("w", "fp32", {classes, 1}, std::vector<float>(bias.size(), 0.0f));
    auto b = w.constant("b", "fp32", {classes}, bias);
    for (const auto& name : names) {
        // The output name goes to the last op of the chain. For rank 2 and 4 another op follows,
        // so this one stays unnamed and leaves the name to it.
        auto logits = w.op("linear", {{"x", frames}, {"weight", weight}, {"bias", b}}, "fp32", {-1, kFrames, classes},
                           rank == 3 ? name : "");
        // Folds windows and frames into one axis: 5 windows of 589 frames become 2945 rows, and
        // the border between windows is no longer visible in the shape.
        if (rank == 2)
            logits = w.op("reshape", {{"x", logits}, {"shape", w.ints({-1, static_cast<std::int32_t>(classes)})}},
                          "fp32", {-1, classes}, name);
        // A leading axis of 1 gives [1, n, 589, classes], a rank the processor is expected to
        // refuse.
        if (rank == 4)
            logits = w.op("expand_dims", {{"x", logits}, {"axes", w.ints({0})}}, "fp32", {1, -1, kFrames, classes},
                          name);
        w.output(logits);
    }
    return ml::MLModel::load(w.write(path));
}

SegmentationOutput run(const ml::MLModel& model, std::size_t samples,
                       const OfflineSegmentationProcessor::ChunkHandler& handler = nullptr) {
    // Silence will do here because the constant models ignore the audio; the sample count alone
    // decides how many windows are made.
    const ArrayAudioSampleSource source(std::vector<float>(samples, 0.0f));
    return OfflineSegmentationProcessor().process(source, model, OfflineDiarizerConfig::defaultConfig(), handler);
}

}  // namespace

TEST(OfflineSegmentation, WindowsOfAShortRecordingAreZeroPaddedAndDecodedPerFrame) {
    // 10 s: windows at 0, 2, 4, 6 and 8 s; the speaker sign follows the audio.
    std::vector<float> audio(kSamples, 0.0f);
    // The first 48000 samples are 3 s of positive values and the next 3 s are negative, so the
    // expected speaker changes at 3 s and speech ends at 6 s.
    for (int i = 0; i < 48000; ++i) audio[static_cast<std::size_t>(i)] = 0.1f;
    for (int i = 48000; i < 96000; ++i) audio[static_cast<std::size_t>(i)] = -0.1f;
    const ArrayAudioSampleSource source(audio);
    std::vector<std::int64_t> delivered;
    const auto out = OfflineSegmentationProcessor().process(
        source, offlinetest::tinyModels().segmentationModel, OfflineDiarizerConfig::defaultConfig(),
        [&](const SegmentationChunk& c) {
            delivered.push_back(c.chunkIndex);
            return SegmentationChunkContinuation::proceed;
        });
    // A window starts at each step of 32000 samples that still lies inside the audio: 160000 /
    // 32000 = 5.
    EXPECT_EQ(out.numChunks, 5);
    EXPECT_EQ(out.numFrames, kFrames);
    EXPECT_EQ(out.numSpeakers, 3);
    EXPECT_EQ(out.chunkOffsets, (std::vector<double>{0, 2, 4, 6, 8}));
    EXPECT_DOUBLE_EQ(out.frameDuration, 10.0 / kFrames);
    EXPECT_EQ(delivered, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
    // Window 0: speaker 0 for 3 s, speaker 1 for 3 s, then silence.
    EXPECT_EQ(out.speakerWeights[0][10], (std::vector<float>{1, 0, 0}));
    // Frame 250 lies at about 4.2 s, in the negative stretch, and frame 400 at about 6.8 s, in the
    // silence. Both keep well away from the changes at 3 s and 6 s.
    EXPECT_EQ(out.speakerWeights[0][250], (std::vector<float>{0, 1, 0}));
    EXPECT_EQ(out.speakerWeights[0][400], (std::vector<float>{0, 0, 0}));
    // Window 4 (8 s on) holds 2 s of silence and then zeros.
    for (const auto& frame : out.speakerWeights[4]) EXPECT_EQ(frame, (std::vector<float>{0, 0, 0}));
    // Rows are normalised log-probabilities.
    double total = 0;
    // Summing exp over the classes of one frame must give 1, which raw logits would not do in
    // general.
    for (float lp : out.logProbs[0][10]) total += std::exp(lp);
    EXPECT_NEAR(total, 1.0, 1e-5);
}

TEST(OfflineSegmentation, HundredWindowsGoInBatchesOf32WithTwoPooledShapes) {
    testsupport::LogCapture logs;
    // The processor is a named object here because its buffer pool is inspected after the run.
    const OfflineSegmentationProcessor processor;
    const ArrayAudioSampleSource source(std::vector<float>(100 * 32000, 0.01f));
    const auto out = processor.process(source, offlinetest::tinyModels().segmentationModel,
                                       OfflineDiarizerConfig::defaultConfig());
    ASSERT_EQ(out.numChunks, 100);
    for (std::size_t i = 0; i < 100; ++i) EXPECT_DOUBLE_EQ(out.chunkOffsets[i], 2.0 * static_cast<double>(i));
    // The warm-up array plus [32, 1, N] and [4, 1, N].
    EXPECT_EQ(processor.memoryOptimizer().pooledBufferCount(), 3u);
    EXPECT_TRUE(logs.contains("Segmentation timings: windows=100 prepareTotal=", "OfflineSegmentation"));
    EXPECT_TRUE(logs.contains("Offline segmentation: chunkSize=160000, stepSize=32000, totalSamples=3200000"));
}

TEST(OfflineSegmentation, OverlapReuseReadsOnlyTheNewTailAndEqualsFreshReads) {
    // A fixed seed keeps the run repeatable, and noise makes samples differ from place to place,
    // so a tail copied to the wrong position can show up in the rows.
    std::mt19937 rng(9);
    std::uniform_real_distribution<float> u(-0.2f, 0.2f);
    // The length is no multiple of the step: 203457 = 6 * 32000 + 11457, which gives a seventh
    // window with only 11457 real samples.
    std::vector<float> audio(203457);
    for (auto& v : audio) v = u(rng);
    const CountingSource source(audio);
    const auto& model = offlinetest::tinyModels().segmentationModel;
    const auto out = OfflineSegmentationProcessor().process(source, model, OfflineDiarizerConfig::defaultConfig());
    ASSERT_EQ(out.numChunks, 7);
    // The first window in full, then one step (or what is left) per window.
    EXPECT_EQ(source.read.load(), static_cast<std::int64_t>(audio.size()));
    // Each window decoded alone from a fresh read gives the same rows.
    for (std::size_t i = 0; i < 7; ++i) {
        std::vector<float> window(kSamples, 0.0f);
        // The second bound stops at the end of the recording, which leaves the zeros from the line
        // above as padding.
        for (std::size_t k = 0; k < window.size() && i * 32000 + k < audio.size(); ++k) window[k] = audio[i * 32000 + k];
        const auto alone = OfflineSegmentationProcessor().process(ArrayAudioSampleSource(window), model,
                                                                  OfflineDiarizerConfig::defaultConfig());
        // The lone run also makes five windows out of its 10 s, so only its window 0 is
        // comparable. The equality is exact: neither the batch size nor the reuse of samples may
        // alter a single bit.
        EXPECT_EQ(alone.logProbs[0], out.logProbs[i]) << i;
    }
}

TEST(OfflineSegmentation, StopEndsTheHandlerCallsButNotTheRun) {
    std::vector<std::int64_t> seen;
    const auto out = run(offlinetest::tinyModels().segmentationModel, 10 * 32000, [&](const SegmentationChunk& c) {
        seen.push_back(c.chunkIndex);
        // Window 3 is still delivered, since the answer comes from its own call. Windows 4 to 9
        // are then computed without calls, and the output holds all ten.
        return c.chunkIndex == 3 ? SegmentationChunkContinuation::stop : SegmentationChunkContinuation::proceed;
    });
    EXPECT_EQ(seen, (std::vector<std::int64_t>{0, 1, 2, 3}));
    EXPECT_EQ(out.numChunks, 10);
    EXPECT_EQ(out.speakerWeights.size(), 10u);
}

TEST(OfflineSegmentation, PowersetDecodingTable) {
    testsupport::TempDirectory dir;
    struct Case {
        std::vector<float> bias;
        std::vector<float> weights;
    };
    // The largest logit picks a class and the class stands for a set of speakers: index 5 is
    // speakers 0 and 2, index 0 is nobody. Any weight is 0 or 1, not a probability.
    const std::vector<Case> cases = {
        {{0, 0, 0, 0, 0, 5, 0}, {1, 0, 1}},
        {{5, 0, 0, 0, 0, 0, 0}, {0, 0, 0}},
        {{0, 0, 3, 0, 3, 0, 0}, {0, 1, 0}},  // the first maximum wins
        {{0, 0, 0, 0, 0, 0, 4}, {0, 1, 1}},
        {{0, 0, 0, 0, 0, 0, 0, 0, 9}, {1, 1, 1}},  // a ninth class means everybody
    };
    int k = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(k);
        // The capture is renewed per case because the warning must be absent for seven classes as
        // well as present for nine.
        testsupport::LogCapture logs;
        // The counter gives each model its own path. It advances only here, after SCOPED_TRACE has
        // taken the index of the current case.
        const auto out = run(constantLogits(dir / ("m" + std::to_string(k++) + ".mlmodelc"), c.bias), 32000);
        ASSERT_EQ(out.numChunks, 1);
        EXPECT_EQ(out.speakerWeights[0][0], c.weights);
        EXPECT_EQ(out.logProbs[0][0].size(), c.bias.size());
        EXPECT_EQ(logs.contains("Segmentation model returned 9 classes but only 8 powerset entries available"),
                  c.bias.size() == 9);
    }
}

TEST(OfflineSegmentation, OutputPickAndShapeChecks) {
    testsupport::TempDirectory dir;
    // The peak at index 1 stands for speaker 0 alone, hence the expected weights {1, 0, 0}.
    const std::vector<float> bias = {0, 4, 0, 0, 0, 0, 0};
    // "log_probs" alone is accepted; "segments" wins over it.
    EXPECT_EQ(run(constantLogits(dir / "a.mlmodelc", bias, 3, {"log_probs"}), 32000).speakerWeights[0][0],
              (std::vector<float>{1, 0, 0}));
    EXPECT_EQ(run(constantLogits(dir / "b.mlmodelc", bias, 3, {"log_probs", "segments"}), 32000).numChunks, 1);
    // Rank 2 serves one window; for a batch it would drop windows.
    const auto rank2 = constantLogits(dir / "c.mlmodelc", bias, 2);
    EXPECT_EQ(run(rank2, 32000).speakerWeights[0][0], (std::vector<float>{1, 0, 0}));
    // 160000 samples make five windows in one batch, and 5 * 589 = 2945 rows on one axis are
    // refused rather than read as a single window.
    auto e = caught<OfflineDiarizationError>([&] { run(rank2, kSamples); });
    EXPECT_EQ(e.detail(), "Unexpected segmentation output shape [2945, 7]");
    e = caught<OfflineDiarizationError>([&] { run(constantLogits(dir / "d.mlmodelc", bias, 4), 32000); });
    EXPECT_EQ(e.detail(), "Unexpected segmentation output shape [1, 1, 589, 7]");
    // An empty recording ends in an error, not in an output with zero windows, so callers have to
    // handle the exception.
    e = caught<OfflineDiarizationError>([&] { run(offlinetest::tinyModels().segmentationModel, 0); });
    EXPECT_EQ(e.kind(), OfflineDiarizationError::Kind::noSpeechDetected);
}
