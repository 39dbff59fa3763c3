// The offline embedding extractor: model contract, shapes, span embedding
// and the streamed extraction.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/Caught.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/TempDirectory.hpp"
#include "tests/zuruduve/Diarizer/Offline/OfflineModelFixture.hpp"
#include "zuruduve/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "zuruduve/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "zuruduve/Shared/ArrayAudioSampleSource.hpp"

using namespace zuruduve;
using testsupport::caught;
namespace fs = std::filesystem;

namespace {

using Extractor = OfflineEmbeddingExtractor;
using Kind = OfflineDiarizationError::Kind;
// Matches the weight width of the tiny models for a 10 s window, so one frame lasts 10 / 589,
// about 0.017 s. Tests that need real frame timing use that quotient as their frame duration.
constexpr int kFbankFrames = 589;

// Builds the extractor on the shared tiny models. A test can swap in its own embedding model while
// the FBANK and PLDA parts stay the same, so a changed result comes from the model or config it
// passed.
OfflineEmbeddingExtractor makeExtractor(OfflineDiarizerConfig config = OfflineDiarizerConfig::defaultConfig(),
                                        std::optional<ml::MLModel> embedding = std::nullopt) {
    const auto& m = offlinetest::tinyModels();
    return OfflineEmbeddingExtractor(m.fbankModel, embedding.value_or(m.embeddingModel),
                                     PLDATransform(m.pldaRhoModel, m.pldaPsi), std::move(config));
}

// An embedding model whose "embedding" is the weights it was given.
ml::MLModel weightEcho(const fs::path& path) {
    // No operation reads fbank_features, but the input has to be declared because the extractor
    // refuses an embedding model without it. The identity makes embedSpan return its own weight
    // mask, which lets a test count the active frames directly.
    testsupport::ModelWriter w;
    w.input("fbank_features", "fp32", {1, 1, kFbankFrames});
    auto weights = w.input("weights", "fp32", {1, kFbankFrames});
    w.output(w.op("identity", {{"x", weights}}, "fp32", {1, kFbankFrames}, "embedding"));
    return ml::MLModel::load(w.write(path));
}

// Fills in the plain shape only. A test that wants enumerated shapes or ranges sets them
// afterwards, so it is clear which of the three sources decides the result.
ml::MLMultiArrayConstraint constraint(std::vector<std::int64_t> shape) {
    ml::MLMultiArrayConstraint c;
    c.shape = std::move(shape);
    return c;
}

// A window of F frames, each frame a row of speaker weights.
SegmentationChunk chunkOf(std::int64_t index, double offset, double frameDuration,
                          std::vector<std::vector<float>> weights) {
    return SegmentationChunk{index, offset, frameDuration, {}, std::move(weights)};
}

// Hands out the chunks one by one and then nullopt on every further call. The queue and the
// position sit behind shared pointers because a std::function may be copied: all copies advance
// the same position, and none starts again from the first chunk. A source is therefore good for
// one extraction.
Extractor::ChunkSource sourceOf(std::vector<SegmentationChunk> chunks) {
    auto queue = std::make_shared<std::vector<SegmentationChunk>>(std::move(chunks));
    auto next = std::make_shared<std::size_t>(0);
    return [queue, next]() -> std::optional<SegmentationChunk> {
        if (*next >= queue->size()) return std::nullopt;
        return (*queue)[(*next)++];
    };
}

// F frames where speaker 0 is active in frames [from, to).
std::vector<std::vector<float>> activeSpan(std::size_t frames, std::size_t from, std::size_t to) {
    // Three speaker columns per frame, with speakers 1 and 2 left silent. The end is exclusive, so
    // activeSpan(589, 0, 300) has its last active frame at 299. The caller must keep `to` within
    // `frames`, as the loop does no bounds check.
    std::vector<std::vector<float>> w(frames, std::vector<float>(3, 0.0f));
    for (std::size_t f = from; f < to; ++f) w[f][0] = 1.0f;
    return w;
}

}  // namespace

TEST(OfflineEmbeddingShapes, ContractShapeTable) {
    // No shape at all: 589 frames as [1, 589].
    const ml::MLMultiArrayConstraint none;
    // A constraint without dimensions and a null pointer are treated alike: the fallback count is
    // returned unchanged.
    EXPECT_EQ(Extractor::resolveElementCount(&none, 589), 589);
    EXPECT_EQ(Extractor::resolveElementCount(nullptr, 589), 589);
    EXPECT_EQ(Extractor::sanitizedShape(none, {1, 589}), (std::vector<std::int64_t>{1, 589}));
    // [1, 0]: the second-to-last dimension, and the zero replaced.
    const auto open = constraint({1, 0});
    EXPECT_EQ(Extractor::resolveElementCount(&open, 589), 1);
    EXPECT_EQ(Extractor::dimensionHint(open), 2);
    EXPECT_EQ(Extractor::sanitizedShape(open, {1, 1}), (std::vector<std::int64_t>{1, 1}));
    // Enumerated shapes come first, then the shape, then the ranges.
    auto enumerated = constraint({1, 1, 5});
    // Four dimensions here against three in the plain shape, so the hint of 4 shows which one was
    // read. All entries are positive, so nothing is taken from the fallback and its 7 does not
    // appear.
    enumerated.enumeratedShapes = {{1, 1, 160000, 2}};
    EXPECT_EQ(Extractor::dimensionHint(enumerated), 4);
    EXPECT_EQ(Extractor::sanitizedShape(enumerated, {1, 1, 1, 7}), (std::vector<std::int64_t>{1, 1, 160000, 2}));
    ml::MLMultiArrayConstraint ranged;
    ranged.sizeRangeForDimension = {{1, 1}, {0, -1}, {3, 9}};
    EXPECT_EQ(Extractor::dimensionHint(ranged), 3);
    // The first number of each range becomes the dimension: 1 stays 1, 0 is open and takes the
    // fallback's 8, and 3 stays 3 although the fallback has 1 there.
    EXPECT_EQ(Extractor::sanitizedShape(ranged, {1, 8, 1}), (std::vector<std::int64_t>{1, 8, 3}));
    // A fallback with fewer entries than the shape still fills every open dimension, and a
    // negative value counts as open just like zero.
    EXPECT_EQ(Extractor::sanitizedShape(std::vector<std::int64_t>{0, -1, 0}, {4}), (std::vector<std::int64_t>{4, 4, 4}));
}

TEST(OfflineEmbeddingShapes, ExtractorResolvesTheModelsShapesAndBatchLimit) {
    // The configuration line is logged during construction, so the capture has to exist before the
    // extractor does.
    testsupport::LogCapture logs;
    const auto x = makeExtractor();
    EXPECT_EQ(x.fbankInputShape(), (std::vector<std::int64_t>{1, 1, 160000}));
    EXPECT_EQ(x.weightInputShape(), (std::vector<std::int64_t>{1, 589}));
    EXPECT_EQ(x.audioSampleCount(), 160000);
    EXPECT_EQ(x.weightFrameCount(), 589);
    EXPECT_EQ(x.modelBatchLimit(), 32);
    EXPECT_TRUE(logs.contains("Offline embedding configured with FBANK input audio[1\u00d71\u00d7160000] \u2192 "
                              "fbank_features; embedding consumes fbank_features + weights[1\u00d7589] (frames=589), "
                              "maxBatch=32, output=embedding",
                              "OfflineEmbedding"));
    auto config = OfflineDiarizerConfig::defaultConfig();
    // The constructor brings an out-of-range batch size into 1 to 32 instead of throwing: 0
    // becomes 1 and 100 becomes 32. Rejecting such values is the job of
    // OfflineDiarizerConfig::validate(), which is not called here.
    config.embedding.batchSize = 0;
    EXPECT_EQ(makeExtractor(config).modelBatchLimit(), 1);
    config.embedding.batchSize = 100;
    EXPECT_EQ(makeExtractor(config).modelBatchLimit(), 32);
    // A 5 s window caps the 160000 samples the model announces.
    config.segmentation.windowDurationSeconds = 5;
    const auto shortWindow = makeExtractor(config);
    // 5 s at 16000 samples per second is 80000. Only the count of samples used shrinks; the input
    // shape below keeps the model's 160000.
    EXPECT_EQ(shortWindow.audioSampleCount(), 80000);
    EXPECT_EQ(shortWindow.fbankInputShape(), (std::vector<std::int64_t>{1, 1, 160000}));
}

TEST(OfflineEmbeddingShapes, ABrokenContractIsAnErrorNotACrash) {
    testsupport::TempDirectory dir;
    testsupport::ModelWriter w;
    // A loadable model with the right feature input and output name, which lacks only the weights.
    // The failure can then come from nothing but the check on that input.
    auto features = w.input("fbank_features", "fp32", {1, 1, kFbankFrames});
    w.output(w.op("reduce_mean", {{"x", features}, {"axes", w.ints({2})}, {"keep_dims", w.boolean(false)}}, "fp32",
                  {1, 1}, "embedding"));
    const auto noWeights = ml::MLModel::load(w.write(dir / "NoWeights.mlmodelc"));
    testsupport::LogCapture logs;
    // The constructor itself must throw, before any audio is seen, and the same text must also
    // reach the log.
    const auto e = caught<OfflineDiarizationError>([&] { makeExtractor(OfflineDiarizerConfig::defaultConfig(), noWeights); });
    EXPECT_EQ(e.kind(), Kind::modelNotLoaded);
    EXPECT_EQ(e.detail(), "Embedding model missing `weights` multiarray input");
    EXPECT_TRUE(logs.contains("Embedding model missing `weights` multiarray input", "OfflineEmbedding"));
    // The FBANK model in the embedding's place has no "fbank_features" input.
    const auto& m = offlinetest::tinyModels();
    const auto swapped = caught<OfflineDiarizationError>([&] {
        OfflineEmbeddingExtractor(m.fbankModel, m.fbankModel, PLDATransform(m.pldaRhoModel, {}),
                                  OfflineDiarizerConfig::defaultConfig());
    });
    EXPECT_EQ(swapped.detail(), "Embedding model missing `fbank_features` multiarray input");
    // Now the wrong model sits in the FBANK slot while the embedding slot is correct, the reverse
    // of the swap above. Each case breaks one slot, so the message shows which check fired.
    const auto noAudio = caught<OfflineDiarizationError>([&] {
        OfflineEmbeddingExtractor(m.embeddingModel, m.embeddingModel, PLDATransform(m.pldaRhoModel, {}),
                                  OfflineDiarizerConfig::defaultConfig());
    });
    EXPECT_EQ(noAudio.detail(), "FBANK model is missing `audio` multiarray input; required for offline pipeline");
}

TEST(OfflineEmbeddingSpan, WeightsFollowTheSpanLength) {
    testsupport::TempDirectory dir;
    const auto x = makeExtractor(OfflineDiarizerConfig::defaultConfig(), weightEcho(dir / "Echo.mlmodelc"));
    const ArrayAudioSampleSource audio(std::vector<float>(40 * 16000, 0.1f));
    // Exact comparison with 1.0 is fine because the echo model passes the mask through unchanged.
    const auto count = [](const std::vector<float>& w) { return std::count(w.begin(), w.end(), 1.0f); };
    auto weights = x.embedSpan(audio, 1.0, 3.5);  // 40000 samples: 0.25 x 589 = 147.25
    ASSERT_EQ(weights.size(), 589u);
    // The frame count is rounded to the nearest whole, here down from 147.25. The active frames
    // form one run from the start of the mask, so frame 146 is the last one set.
    EXPECT_EQ(count(weights), 147);
    EXPECT_EQ(weights[146], 1.0f);
    EXPECT_EQ(weights[147], 0.0f);
    EXPECT_EQ(count(x.embedSpan(audio, 2.0, 32.0)), 589);  // only the first 10 s
    // 1600 / 160000 x 589 = 5.89, which rounds up to 6. Plain truncation would give 5.
    EXPECT_EQ(count(x.embedSpan(audio, 39.9, 45.0)), 6);   // cut at the end of the audio: 1600 samples
    // 0.0001 s is under two samples and would round to 0 frames. The minimum of one keeps the mask
    // from being all zero.
    EXPECT_EQ(count(x.embedSpan(audio, 0.0, 0.0001)), 1);  // at least one frame
}

TEST(OfflineEmbeddingSpan, TheTinyEmbeddingFollowsTheSign) {
    const auto x = makeExtractor();
    std::vector<float> samples(20 * 16000, 0.1f);
    // The sign flips at 10 s. The spans 0 to 5 s and 12 to 18 s each lie wholly on one side of it,
    // so reading from a wrong offset would turn the sign of the result or mix both.
    std::fill(samples.begin() + 10 * 16000, samples.end(), -0.1f);
    const ArrayAudioSampleSource audio(samples);
    const auto a = x.embedSpan(audio, 0.0, 5.0), b = x.embedSpan(audio, 12.0, 18.0);
    ASSERT_EQ(a.size(), 256u);
    const auto dir = testsupport::OfflineDiarizerModelSet().direction();
    for (std::size_t i = 0; i < 256; ++i) {
        // The span's last frame is partly past its end.
        EXPECT_NEAR(a[i], 0.1f * dir[i], 1e-4);
        EXPECT_NEAR(b[i], -0.1f * dir[i], 1e-4);
    }
}

TEST(OfflineEmbeddingErrors, ErrorTexts) {
    const auto x = makeExtractor();
    const ArrayAudioSampleSource audio(std::vector<float>(20 * 16000, 0.1f));
    struct Case {
        // Run inside caught(), so a case may call the extractor or simply throw what an error
        // factory returns. The two batch mismatch texts are checked that way, without having to
        // provoke a real mismatch.
        std::function<void()> call;
        std::string detail;
    };
    const double nan = std::nan("");
    // The empty span error covers more than a reversed span: a start beyond the 20 s of audio, a
    // NaN bound and an end of 1e300 s, whose sample position fits no 64-bit integer, all end in
    // the same message. The bounds are printed as they were passed, not as clipped.
    const std::vector<Case> cases = {
        {[&] { x.embedSpan(audio, 12.0, 11.0); }, "embedSpan: empty span [12.0s, 11.0s)"},
        {[&] { x.embedSpan(audio, 25.0, 30.0); }, "embedSpan: empty span [25.0s, 30.0s)"},
        {[&] { x.embedSpan(audio, nan, 3.0); }, "embedSpan: empty span [nans, 3.0s)"},
        {[&] { x.embedSpan(audio, 0.0, 1e300); }, "embedSpan: empty span [0.0s, 1e+300s)"},
        {[] { throw Extractor::fbankBatchMismatch(31, 32); }, "FBANK batch produced mismatched output count (31 vs 32)"},
        {[] { throw Extractor::pldaBatchMismatch(32, 31); }, "PldaRho batch size mismatch (expected 32, got 31)"},
        {[&] {
             // The first row has three speakers and the second two. The message names the chunk by
             // its own index 7, not by its position 0 in the stream.
             x.extractEmbeddings(audio, sourceOf({chunkOf(7, 0.0, 0.1, {{1, 0, 0}, {1, 0}})}));
         },
         "Segmentation chunk 7 has speaker weight rows of different lengths"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.detail);
        const auto e = caught<OfflineDiarizationError>(c.call);
        EXPECT_EQ(e.kind(), Kind::processingFailed);
        EXPECT_EQ(e.detail(), c.detail);
    }
}

TEST(OfflineEmbeddingStream, ThirtyThreeWindowsMakeTwoFbankBatches) {
    testsupport::LogCapture logs;
    const auto x = makeExtractor();
    // The last regular window starts at 64 s and ends at 74 s, so 80 s of audio holds all 33 in
    // full and none is cut short.
    const ArrayAudioSampleSource audio(std::vector<float>(80 * 16000, 0.1f));
    std::vector<SegmentationChunk> chunks;
    // 33 is one more than the batch limit of 32, so the work splits into 32 + 1. That last single
    // window is sent only when the stream ends, which makes this a test of the final flush too.
    for (int i = 0; i < 33; ++i) chunks.push_back(chunkOf(i, 2.0 * i, 10.0 / kFbankFrames, activeSpan(kFbankFrames, 0, 300)));
    // An empty window and one past the end leave no trace.
    chunks.push_back(chunkOf(33, 10.0, 0.1, {}));
    // The offset equals the length of the audio exactly: a window that starts at the end has no
    // samples left and is dropped.
    chunks.push_back(chunkOf(34, 80.0, 0.1, activeSpan(kFbankFrames, 0, 300)));
    const auto out = x.extractEmbeddings(audio, sourceOf(chunks));
    ASSERT_EQ(out.size(), 33u);
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].chunkIndex, static_cast<std::int64_t>(i));
        EXPECT_EQ(out[i].speakerIndex, 0);
        EXPECT_EQ(out[i].startFrame, 0);
        // endFrame is inclusive, unlike the `to` of activeSpan.
        EXPECT_EQ(out[i].endFrame, 299);
        EXPECT_EQ(out[i].rho128.size(), 128u);
        EXPECT_NEAR(out[i].rho128[0], 300.0 * out[i].embedding256[0], 1e-3);
    }
    EXPECT_TRUE(logs.contains("batches(fbank=2, plda=2)", "OfflineEmbedding"));
    // 66 is 33 windows times their two silent speakers. The two dropped windows would have raised
    // the count if their masks had been looked at.
    EXPECT_TRUE(logs.contains("Embedding masks generated: 33 (meanActiveFrames=300.00, fallbackMasks=0, emptyMasks=66)"));
}

TEST(OfflineEmbeddingStream, EmptyStreamGivesNothingAndNoTimingLine) {
    testsupport::LogCapture logs;
    // Neither audio nor chunks is a valid input, not an error: the result is empty and the log
    // says why.
    const auto out = makeExtractor().extractEmbeddings(ArrayAudioSampleSource({}), sourceOf({}));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(logs.contains("Embedding extractor produced no valid speaker masks"));
    EXPECT_FALSE(logs.contains("Embedding timings:"));
}

TEST(OfflineEmbeddingStream, OverlapFramesAreLeftOutAboveOneThousandth) {
    const auto x = makeExtractor();
    const ArrayAudioSampleSource audio(std::vector<float>(12 * 16000, 0.1f));
    // The limit is exclusive: a second speaker at exactly 0.001 leaves the frame in, and 0.002
    // takes it out.
    for (const float other : {0.001f, 0.002f}) {
        SCOPED_TRACE(other);
        std::vector<std::vector<float>> w(10, std::vector<float>{0.6f, 0.0f, 0.0f});
        // Only frame 0 overlaps. Once it is left out, nine clean frames remain, so there is still
        // one embedding, starting at frame 1.
        w[0][1] = other;
        const auto out = x.extractEmbeddings(audio, sourceOf({chunkOf(0, 0.0, 1.0, w)}));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].frameWeights[0], other > 0.001f ? 0.0f : 0.6f);
        EXPECT_EQ(out[0].startFrame, other > 0.001f ? 1 : 0);
    }
}

TEST(OfflineEmbeddingStream, MasksAreReusedAboveTheSimilarityThreshold) {
    auto config = OfflineDiarizerConfig::defaultConfig();
    config.embedding.skipStrategy = OfflineDiarizerConfig::EmbeddingSkipStrategy::maskSimilarity(0.95f);
    const auto x = makeExtractor(config);
    std::vector<float> samples(20 * 16000, 0.1f);
    // The second window is three times as loud, so an embedding computed for it differs from the
    // first window's. Equal embeddings therefore prove reuse and not just similar audio.
    std::fill(samples.begin() + 10 * 16000, samples.end(), 0.3f);
    const ArrayAudioSampleSource audio(samples);
    // cos(first 100 frames, first k frames) = sqrt(k / 100): 94 -> 0.97, 81 -> 0.90.
    for (const std::size_t k : {94u, 81u}) {
        SCOPED_TRACE(k);
        testsupport::LogCapture logs;
        const auto out = x.extractEmbeddings(
            audio, sourceOf({chunkOf(0, 0.0, 0.1, activeSpan(100, 0, 100)), chunkOf(1, 10.0, 0.1, activeSpan(100, 0, k))}));
        ASSERT_EQ(out.size(), 2u);
        const bool reused = k == 94;
        EXPECT_EQ(out[1].embedding256 == out[0].embedding256, reused);
        EXPECT_EQ(logs.contains(", skipped=1/2"), reused);
        // Reuse concerns the embedding alone. The segment keeps its own frames, so the end is 93
        // for 94 active frames even when the vector comes from window 0.
        EXPECT_EQ(out[1].endFrame, static_cast<std::int64_t>(k) - 1);
    }
    // With a batch of one window the cache is emptied every time.
    config.embedding.batchSize = 1;
    testsupport::LogCapture logs;
    const auto out = makeExtractor(config).extractEmbeddings(
        audio, sourceOf({chunkOf(0, 0.0, 0.1, activeSpan(100, 0, 100)), chunkOf(1, 10.0, 0.1, activeSpan(100, 0, 100))}));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_FALSE(logs.contains("skipped="));
    EXPECT_TRUE(logs.contains("batches(fbank=2, plda=2)"));
}

TEST(OfflineEmbeddingStream, SpanTimesAndMaskRules) {
    const auto x = makeExtractor();
    const ArrayAudioSampleSource audio(std::vector<float>(20 * 16000, 0.1f));
    // Frames 10 to 20 of 50: too few for 1 s, so the full mask serves.
    testsupport::LogCapture logs;
    auto out = x.extractEmbeddings(audio, sourceOf({chunkOf(0, 4.0, 0.0169, activeSpan(50, 10, 21))}));
    ASSERT_EQ(out.size(), 1u);
    // The start is 4 + 10 x 0.0169. The end counts the last active frame in full: 4 + 21 x 0.0169
    // = 4.3549, although endFrame is 20.
    EXPECT_NEAR(out[0].startTime, 4.169, 1e-12);
    EXPECT_NEAR(out[0].endTime, 4.3549, 1e-12);
    EXPECT_EQ(out[0].startFrame, 10);
    EXPECT_EQ(out[0].endFrame, 20);
    EXPECT_TRUE(logs.contains("fallbackMasks=1"));
    // A clean mass of 100 of 589 frames is below a fifth: no embedding.
    out = x.extractEmbeddings(audio, sourceOf({chunkOf(0, 0.0, 0.0, activeSpan(kFbankFrames, 0, 100))}));
    EXPECT_TRUE(out.empty());
    // Frame duration 0 falls back to window / frames; a NaN offset to index x window.
    out = x.extractEmbeddings(audio, sourceOf({chunkOf(1, std::nan(""), 0.0, activeSpan(kFbankFrames, 0, 200))}));
    ASSERT_EQ(out.size(), 1u);
    // Chunk index 1 times the 10 s window, used in place of the NaN offset.
    EXPECT_DOUBLE_EQ(out[0].startTime, 10.0);
    EXPECT_DOUBLE_EQ(out[0].endTime, 10.0 + 200 * (10.0 / kFbankFrames));
}

TEST(OfflineEmbeddingStream, WholeOutputFormMatchesTheStream) {
    const auto x = makeExtractor();
    // With 14 s of audio, a window at 4 s just fits and one at 20 s lies past the end. The two
    // halves of this test rest on that difference.
    std::vector<float> samples(14 * 16000, 0.1f);
    std::fill(samples.begin() + 7 * 16000, samples.end(), -0.2f);
    SegmentationOutput seg;
    seg.numChunks = 3;
    seg.frameDuration = 10.0 / kFbankFrames;
    seg.chunkOffsets = {0.0, 2.0};  // the third falls back to 2 x 10 s
    seg.speakerWeights = {activeSpan(kFbankFrames, 0, 300), {}, activeSpan(kFbankFrames, 100, 400)};
    const auto out = x.extractEmbeddings(samples, seg);
    ASSERT_EQ(out.size(), 1u);  // window 1 is empty and window 2 starts past the end
    EXPECT_EQ(out[0].chunkIndex, 0);
    // Giving the third offset moves window 2 from 20 s back to 4 s, inside the audio, and its
    // embedding appears.
    seg.chunkOffsets.push_back(4.0);
    const auto three = x.extractEmbeddings(samples, seg);
    ASSERT_EQ(three.size(), 2u);
    // The index is the window's place in the segmentation, so the empty window 1 leaves a gap
    // instead of shifting the numbers.
    EXPECT_EQ(three[1].chunkIndex, 2);
    EXPECT_DOUBLE_EQ(three[1].startTime, 4.0 + 100 * seg.frameDuration);
}
