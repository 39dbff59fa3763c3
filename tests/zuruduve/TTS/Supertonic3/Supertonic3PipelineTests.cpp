/*
 * Checks the synthesizer with models whose output can be worked out by hand. synthesizer() writes
 * a repository with the chosen options, loads a store and returns a synthesizer on it; infer()
 * then predicts a duration, samples noise of matching length, runs the estimator for the given
 * steps and decodes the result. With unit noise, the sample values record how many steps ran and
 * how much padding was seen. The last test calls the latent sampler directly, without models.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/support/Caught.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/zuruduve/TTS/Supertonic3/Supertonic3Fixture.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3Error.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3Synthesizer.hpp"

using namespace zuruduve;
using namespace supertonic3test;
using Kind = Supertonic3Error::Kind;

namespace {

struct PipelineTest : Supertonic3Test {
    // A synthesizer on a repository written with `o` (no download needed).
    Supertonic3Synthesizer synthesizer(const testsupport::Supertonic3ModelOptions& o = {},
                                       Supertonic3VectorEstimator option = Supertonic3VectorEstimator::defaultOption()) {
        testsupport::writeSupertonic3Repository(repoFolder(), o);
        // The fixture keeps the store as well, so a test can query or unload the very one its
        // synthesizer uses. A second call replaces it.
        store = newStore(option);
        store->loadIfNeeded();
        // An identity table: each code point below 0x1200 is its own id, which covers the tags and
        // the short English texts used here.
        std::vector<std::int64_t> indexer(0x1200);
        for (std::size_t i = 0; i < indexer.size(); ++i) indexer[i] = static_cast<std::int64_t>(i);
        return Supertonic3Synthesizer(AppLogger("Supertonic3Synthesizer"), store, Supertonic3UnicodeProcessor{indexer});
    }
    std::shared_ptr<Supertonic3ModelStore> store;
};

TEST_F(PipelineTest, OneSecondGivesFifteenFramesAndAtMostOneSecondOfSamples) {
    testsupport::Supertonic3ModelOptions o;
    o.fixedDuration = 1.05f;  // speed 1.05 -> 1.0 s
    auto s = synthesizer(o);
    // A frame is 512 x 6 = 3072 samples, so 44100 samples need 14.36 frames, rounded up to 15. Two
    // steps turn the noise value 1 into 3.
    const auto r = s.infer("Hello", "en", style(), 2, 1.05f, unitNoise());
    EXPECT_FLOAT_EQ(r.duration, 1.0f);
    // 15 frames of 3072 samples, cut to the predicted 44100.
    EXPECT_EQ(r.samples.size(), 44100u);
    // Noise 1 plus one per step on every frame inside the text.
    for (float v : r.samples) ASSERT_FLOAT_EQ(v, 3.0f);
}

TEST_F(PipelineTest, SpeedRuleAndFloor) {
    testsupport::Supertonic3ModelOptions o;
    o.fixedDuration = 1.0f;
    auto s = synthesizer(o, Supertonic3VectorEstimator::dynamic(Supertonic3Quantization::int8));
    struct Case {
        float speed, duration;
    };
    // The predicted 1.0 s is divided by the speed, which is taken as at least 0.05: 2.0 gives 0.5
    // s, while 0, -1 and 0.01 give 1 / 0.05 = 20 s. This avoids a division by zero and a negative
    // duration.
    for (const Case& c : {Case{2.0f, 0.5f}, Case{0.0f, 20.0f}, Case{-1.0f, 20.0f}, Case{0.05f, 20.0f}, Case{0.01f, 20.0f}}) {
        SCOPED_TRACE(c.speed);
        EXPECT_FLOAT_EQ(s.infer("Hi", "en", style(), 0, c.speed).duration, c.duration);
    }
    // A tiny predicted duration is raised to 0.05 s.
    o.fixedDuration = 0.001f;
    auto t = synthesizer(o, Supertonic3VectorEstimator::dynamic(Supertonic3Quantization::int8));
    const auto r = t.infer("Hi", "en", style(), 1, 1.0f);
    EXPECT_FLOAT_EQ(r.duration, 0.05f);
    EXPECT_EQ(r.samples.size(), 2205u);
}

TEST_F(PipelineTest, ZeroStepsDecodeTheNoiseItself) {
    testsupport::Supertonic3ModelOptions o;
    o.fixedDuration = 0.5f;
    auto s = synthesizer(o);
    // No step runs, so the estimator adds nothing and the unit noise reaches the vocoder
    // unchanged.
    const auto r = s.infer("Hi", "en", style(), 0, 1.0f, unitNoise());
    ASSERT_EQ(r.samples.size(), 22050u);
    for (float v : r.samples) ASSERT_FLOAT_EQ(v, 1.0f);
}

TEST_F(PipelineTest, PaddedBucketSeesZeroColumnsAndVocoderSeesTheLatentLength) {
    testsupport::Supertonic3ModelOptions o;
    // 140 frames: 140 x 3072 samples at 44.1 kHz.
    o.fixedDuration = 140.0f * 3072.0f / 44100.0f;
    o.zeroColumnWeight = 1.0f;     // the estimator adds 1 + (zero-mask frames) per step
    o.vocoderFrameWeight = 0.001f;  // the vocoder adds 0.001 x its frame count
    auto s = synthesizer(o);
    const auto r = s.infer("Hi", "en", style(), 1, 1.0f, unitNoise());
    // 140 frames are padded to 256, which leaves 116 columns with a zero mask. Given the padded
    // length, the vocoder would add 0.256 instead of 0.140.
    EXPECT_EQ(store->vectorEstimator(140).second, 256);
    // The duration is a rounded float, so the cut may fall slightly short of 140 x 3072; it is
    // enough that the last frame is reached.
    ASSERT_GT(r.samples.size(), 139u * 3072u);
    // 1 (noise) + 1 + 116 zero columns, + 0.140 from the vocoder's 140 frames.
    EXPECT_NEAR(r.samples.front(), 118.0f + 0.140f, 1e-3);
    EXPECT_NEAR(r.samples.back(), 118.0f + 0.140f, 1e-3);
    EXPECT_EQ(count("Supertonic3ModelStore", "Loaded VectorEstimatorVariants/VectorEstimator_L256_int4.mlmodelc"), 1);
}

TEST_F(PipelineTest, TwoDefaultCallsDiffer) {
    auto s = synthesizer();
    // Without a generator argument the noise differs from call to call, and zero steps carry it
    // straight to the samples. The lengths still agree, because the same text gets the same
    // duration.
    const auto a = s.infer("Hello there", "en", style(), 0, 1.0f);
    const auto b = s.infer("Hello there", "en", style(), 0, 1.0f);
    ASSERT_EQ(a.samples.size(), b.samples.size());
    EXPECT_NE(a.samples, b.samples);
}

TEST_F(PipelineTest, StyleOfWrongCountIsATensorShapeError) {
    auto s = synthesizer();
    auto bad = style();
    // Dims and values agree with each other, 2 x 50 x 256 = 25600, so the style fails just for
    // holding two entries where the model takes one.
    bad.ttlDims = {2, 50, 256};
    bad.ttlValues.resize(25600);
    const auto e = testsupport::caught<Supertonic3Error>([&] { s.infer("Hi", "en", bad, 1, 1.0f); });
    EXPECT_EQ(e.kind(), Kind::invalidTensorShape);
    EXPECT_EQ(e.text(), "tensor");
    EXPECT_EQ(e.expectedText(), "[1, 50, 256]");
}

TEST_F(PipelineTest, GuardedConversions) {
    testsupport::Supertonic3ModelOptions o;
    // 1e30 s times the sample rate is far beyond a 64-bit integer, and converting it unchecked
    // would be undefined behaviour, so an error naming the predictor is expected.
    o.fixedDuration = 1e30f;
    auto s = synthesizer(o, Supertonic3VectorEstimator::fp16Dynamic());
    auto e = testsupport::caught<Supertonic3Error>([&] { s.infer("Hi", "en", style(), 1, 1.0f); });
    EXPECT_EQ(e.kind(), Kind::inferenceFailed);
    EXPECT_EQ(e.text(), "duration_predictor");
    // This synthesizer still predicts 1e30 s, so an error naming the estimator shows that the step
    // count is checked before the duration is converted.
    e = testsupport::caught<Supertonic3Error>([&] { s.infer("Hi", "en", style(), -1, 1.0f); });
    EXPECT_EQ(e.kind(), Kind::inferenceFailed);
    EXPECT_EQ(e.text(), "vector_estimator");
    e = testsupport::caught<Supertonic3Error>([&] { s.infer("Hi", "EN", style(), 1, 1.0f); });
    EXPECT_EQ(e.kind(), Kind::unsupportedLanguage);
}

TEST_F(PipelineTest, UnloadedModelsAreNotInitialized) {
    auto s = synthesizer();
    // The synthesizer shares this store and keeps no usable models of its own, so an unload takes
    // effect on the next call.
    store->unload();
    EXPECT_EQ(testsupport::caught<Supertonic3Error>([&] { s.infer("Hi", "en", style(), 1, 1.0f); }).kind(),
              Kind::notInitialized);
}

TEST_F(PipelineTest, EstimatorOutputsAreChecked) {
    auto s = synthesizer({}, Supertonic3VectorEstimator::fp16Dynamic());
    struct Case {
        std::string outputName;
        bool halve;
        Kind kind;
        std::string message;
    };
    for (const Case& c : {Case{"other", false, Kind::inferenceFailed,
                                "Supertonic3 vector_estimator inference failed: missing 'denoised_latent' output"},
                          Case{"denoised_latent", true, Kind::invalidTensorShape,
                               "Supertonic3 vector_estimator tensor shape mismatch: expected [1, 144, 2], got count=144"}}) {
        SCOPED_TRACE(c.outputName);
        // A stand-in estimator read fresh by a new store.
        testsupport::ModelWriter w;
        auto x = w.input("noisy_latent", "fp32", {1, 144, -1});
        w.rangeDims("noisy_latent", {{1, 1}, {144, 144}, {1, 4096}});
        // The halved output keeps one of two frames, 144 values where 144 x 2 = 288 are needed.
        // The other case passes the input through under a wrong name.
        auto y = c.halve ? w.op("slice_by_size", {{"x", x}, {"begin", w.ints({0, 0, 0})}, {"size", w.ints({1, 144, 1})}},
                                "fp32", {1, 144, 1})
                         : x;
        w.output(w.op("identity", {{"x", y}}, "fp32", {1, 144, -1}, c.outputName));
        fs::remove_all(repoFolder() / "VectorEstimator.mlmodelc");
        w.write(repoFolder() / "VectorEstimator.mlmodelc");
        auto fresh = newStore(Supertonic3VectorEstimator::fp16Dynamic());
        fresh->loadIfNeeded();
        const Supertonic3Synthesizer t(AppLogger("Supertonic3Synthesizer"), fresh, s.processor());
        // "Hi." tagged is 10 positions: 0.1 s, 2 frames.
        const auto e = testsupport::caught<Supertonic3Error>([&] { t.infer("Hi", "en", style(), 1, 1.0f); });
        EXPECT_EQ(e.kind(), c.kind);
        EXPECT_EQ(std::string(e.what()), c.message);
    }
}

TEST(Supertonic3LatentSamplerTest, LengthsAndMask) {
    // The numbers are the sample rate, base chunk size, compression factor and latent dimension,
    // so there are 24 x 6 = 144 channels.
    const auto s = Supertonic3LatentSampler::sampleNoisyLatent({1.0f}, 44100, 512, 6, 24, unitNoise());
    EXPECT_EQ(s.batch, 1);
    EXPECT_EQ(s.channels, 144);
    EXPECT_EQ(s.length, 15);
    EXPECT_EQ(s.mask, std::vector<float>(15, 1.0f));
    const auto two = Supertonic3LatentSampler::sampleNoisyLatent({1.0f, 0.1f}, 44100, 512, 6, 24, unitNoise());
    // The second text covers 2 frames; its later frames are zero noise.
    EXPECT_EQ(two.mask[15], 1.0f);
    // Both texts are padded to 15 frames, so the second mask row starts at index 15. Its 0.1 s is
    // 4410 samples, or 2 frames, which makes 17 the first padded one.
    EXPECT_EQ(two.mask[17], 0.0f);
    // The layout is text, channel, frame: this is text 1, channel 5, frame 1, the last frame
    // inside the text.
    EXPECT_EQ(two.noise[static_cast<std::size_t>((1 * 144 + 5) * 15 + 1)], 1.0f);
    EXPECT_EQ(two.noise[static_cast<std::size_t>((1 * 144 + 5) * 15 + 2)], 0.0f);
    // An empty list gives a length of 0 instead of an error.
    EXPECT_EQ(Supertonic3LatentSampler::sampleNoisyLatent({}, 44100, 512, 6, 24).length, 0);
}

}  // namespace
