// The seven-stage chain on tiny stage models: tensor contract, durations,
// the frame cap, output checks and cancellation.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

#include "RaveziVudSynthesisFixture.hpp"
#include "platform/system/CancellationToken.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudError.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudModelStore.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudSynthesizer.hpp"

using namespace zuruduve;
using kokorotest::SynthesisTest;
using testsupport::caught;
namespace fs = std::filesystem;

namespace {

// Fixture for the tests that run the whole chain. The test with no models loaded calls newStore
// directly instead of loadedStore.
struct ChainTest : SynthesisTest {
    // A store over a local English folder written with `options`.
    std::unique_ptr<RaveziVudModelStore> loadedStore(const testsupport::RaveziVudStageOptions& options = {}) {
        // The folder is written before the store loads, so the options take effect through the
        // models that loadIfNeeded finds there.
        testsupport::writeRaveziVudRepository(repoFolder(), options);
        auto store = newStore();
        store->loadIfNeeded();
        return store;
    }
    // 128 is the length synthesize demands of each style half, so tests about other failures get
    // past that check.
    static std::vector<float> style(float v = 0.05f) { return std::vector<float>(128, v); }
};

}  // namespace

TEST(RaveziVudSynthesizerDurations, RoundHalfAwayFromZeroAndClamp) {
    // 0.4 rounds to 0 and is raised to the minimum of 1, as is -3. 1.5 gives 2 and 2.5 gives 3,
    // where rounding halves to even would give 2. 2000.6 rounds to 2001 and is cut to 2000.
    EXPECT_EQ(RaveziVudSynthesizer::predictedDurations({0.4f, 1.5f, 2.5f, -3.0f, 2000.6f}),
              (std::vector<std::int32_t>{1, 2, 3, 1, 2000}));
    EXPECT_EQ(RaveziVudSynthesizer::predictedDurations({}), std::vector<std::int32_t>{});
    // Finiteness has to be tested before the clamp: an infinity would otherwise pass as 1 or 2000
    // frames, and converting NaN to an integer is undefined.
    for (float bad : {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                      -std::numeric_limits<float>::infinity()}) {
        // The bad value stands second, so a check of the first element alone would not pass.
        const auto e = caught<RaveziVudError>([&] { RaveziVudSynthesizer::predictedDurations({1.0f, bad}); });
        EXPECT_EQ(e.kind(), RaveziVudError::Kind::nonFiniteModelOutput);
        EXPECT_EQ(e.stage(), "postAlbert");
        EXPECT_EQ(e.output(), "duration");
    }
}

TEST_F(ChainTest, TokensBecomeFramesAndSamplesThroughTheSevenStages) {
    testsupport::RaveziVudStageOptions o;
    // Durations are keyed by token id, and id 0 both opens and closes the sequence. 4.4 rounds to
    // 4 and 6.5 to 7, so the frames add up to 1 + 3 + 4 + 7 + 1 = 16.
    o.durations = {{0, 1.0f}, {idOf("a"), 3.0f}, {idOf("b"), 4.4f}, {idOf("c"), 6.5f}};
    auto store = loadedStore(o);
    const std::vector<std::int32_t> ids = {0, idOf("a"), idOf("b"), idOf("c"), 0};
    const auto r = RaveziVudSynthesizer::synthesize(ids, style(), style(0.02f), 1.0f, *store);
    EXPECT_EQ(r.predictedDurations, (std::vector<std::int32_t>{1, 3, 4, 7, 1}));
    EXPECT_EQ(r.acousticFrames, 16);
    // The count includes the two zero ids at the ends.
    EXPECT_EQ(r.encoderTokens, 5);
    EXPECT_EQ(r.inputIds, ids);
    EXPECT_EQ(r.sampleRate, 24000);
    // The alignment stage expanded to 16 frames, the vocoder to 600 samples each.
    EXPECT_EQ(r.samples.size(), 16u * 600u);
    // ASSERT stops at the first bad sample instead of reporting up to 9600 of them.
    for (float s : r.samples) ASSERT_TRUE(std::isfinite(s) && std::abs(s) < 1.0f);
    // This entry point starts from ids, so there is no text or phoneme string to hand back.
    EXPECT_FALSE(r.normalizedText.has_value());
    EXPECT_EQ(r.phonemes, "");
    // A strictly positive time for each stage shows that all seven ran and were measured.
    for (double t : {r.timings.albert, r.timings.postAlbert, r.timings.alignment, r.timings.prosody, r.timings.noise,
                     r.timings.vocoder, r.timings.tail})
        EXPECT_GT(t, 0.0);
}

TEST_F(ChainTest, SpeedReachesTheDurationHead) {
    testsupport::RaveziVudStageOptions o;
    o.defaultDuration = 8.0f;
    auto store = loadedStore(o);
    const std::vector<std::int32_t> ids = {0, idOf("a"), 0};
    // Speed divides the duration: 8 / 2 = 4 frames for each of the three tokens.
    EXPECT_EQ(RaveziVudSynthesizer::synthesize(ids, style(), style(), 2.0f, *store).predictedDurations,
              (std::vector<std::int32_t>{4, 4, 4}));
    // At half speed each token takes 8 / 0.5 = 16 frames, and three of them make 48.
    EXPECT_EQ(RaveziVudSynthesizer::synthesize(ids, style(), style(), 0.5f, *store).acousticFrames, 48);
}

TEST_F(ChainTest, StyleHalvesMustHave128Values) {
    auto store = loadedStore();
    const std::vector<std::int32_t> ids = {0, idOf("a"), 0};
    // Both halves are wrong here, 127 values and none, and the error names style_s, so that half
    // is checked first.
    auto e = caught<RaveziVudError>([&] { RaveziVudSynthesizer::synthesize(ids, std::vector<float>(127), {}, 1, *store); });
    EXPECT_EQ(e.kind(), RaveziVudError::Kind::invalidVoicePack);
    EXPECT_STREQ(e.what(), "RaveziVud voice pack is invalid: style_s must be length 128, got 127");
    e = caught<RaveziVudError>([&] { RaveziVudSynthesizer::synthesize(ids, style(), std::vector<float>(129), 1, *store); });
    EXPECT_STREQ(e.what(), "RaveziVud voice pack is invalid: style_timbre must be length 128, got 129");
}

TEST_F(ChainTest, FrameCapAllowsExactly2000) {
    testsupport::RaveziVudStageOptions o;
    // The cap applies to the sum: 500 + 1000 + 500 is exactly 2000 and passes, while 1001 in the
    // middle gives 2001 and fails. No single duration here comes near the per-token clamp of 2000.
    o.durations = {{0, 500.0f}, {idOf("a"), 1000.0f}, {idOf("b"), 1001.0f}};
    auto store = loadedStore(o);
    const auto ok = RaveziVudSynthesizer::synthesize({0, idOf("a"), 0}, style(), style(), 1, *store);
    EXPECT_EQ(ok.acousticFrames, 2000);
    EXPECT_EQ(ok.samples.size(), 2000u * 600u);
    const auto e = caught<RaveziVudError>([&] { RaveziVudSynthesizer::synthesize({0, idOf("b"), 0}, style(), style(), 1, *store); });
    EXPECT_EQ(e.kind(), RaveziVudError::Kind::acousticFramesExceedCap);
    EXPECT_EQ(e.have(), 2001);
    EXPECT_EQ(e.cap(), 2000);
    EXPECT_STREQ(e.what(), "RaveziVud PostAlbert produced T_a=2001 frames > MAX_FRAMES=2000. Chunk the input.");
}

TEST_F(ChainTest, FullLengthSequenceOfLongSoundsFailsTheCap) {
    testsupport::RaveziVudStageOptions o;
    o.defaultDuration = 4.0f;
    auto store = loadedStore(o);
    // 512 tokens get through the first stage, and the run fails later on 512 * 4 = 2048 frames.
    // The token count alone therefore does not guarantee that an input fits.
    std::vector<std::int32_t> ids(512, idOf("a"));
    ids.front() = ids.back() = 0;
    const auto e = caught<RaveziVudError>([&] { RaveziVudSynthesizer::synthesize(ids, style(), style(), 1, *store); });
    EXPECT_EQ(e.kind(), RaveziVudError::Kind::acousticFramesExceedCap);
    EXPECT_EQ(e.have(), 2048);
}

TEST_F(ChainTest, NonFiniteDurationIsReported) {
    testsupport::RaveziVudStageOptions o;
    // One NaN in the middle of the sequence is enough to reject the whole run.
    o.durations = {{idOf("x"), std::numeric_limits<float>::quiet_NaN()}};
    auto store = loadedStore(o);
    const auto e = caught<RaveziVudError>([&] { RaveziVudSynthesizer::synthesize({0, idOf("a"), idOf("x"), 0}, style(), style(), 1, *store); });
    EXPECT_EQ(e.kind(), RaveziVudError::Kind::nonFiniteModelOutput);
    EXPECT_STREQ(e.what(),
                 "RaveziVud stage 'postAlbert' returned non-finite values in 'duration'. The CoreML runtime "
                 "mis-executed the model on this OS (seen on iOS 27 betas, see Zuruduve issue #738).");
}

TEST_F(ChainTest, MissingOutputIsAnUnexpectedShape) {
    testsupport::RaveziVudStageOptions o;
    // The stage itself runs, but looking up 'duration' among its outputs finds nothing, which is
    // reported as a shape error with "nil" as what was got.
    o.misnameDurationOutput = true;
    auto store = loadedStore(o);
    const auto e = caught<RaveziVudError>([&] { RaveziVudSynthesizer::synthesize({0, idOf("a"), 0}, style(), style(), 1, *store); });
    EXPECT_EQ(e.kind(), RaveziVudError::Kind::unexpectedOutputShape);
    EXPECT_EQ(e.stage(), "postAlbert");
    EXPECT_EQ(e.expected(), "MLMultiArray for 'duration'");
    EXPECT_EQ(e.got(), "nil");
}

TEST_F(ChainTest, PredictionFailureNamesTheStage) {
    auto store = loadedStore();
    // An id outside the embedding table is still memory-safe; a token list
    // longer than the models accept fails in the first stage.
    std::vector<std::int32_t> ids(600, idOf("a"));
    const auto e = caught<RaveziVudError>([&] { RaveziVudSynthesizer::synthesize(ids, style(), style(), 1, *store); });
    EXPECT_EQ(e.kind(), RaveziVudError::Kind::predictionFailed);
    EXPECT_EQ(e.stage(), "albert");
    // Comparing from position 0 tests the prefix alone, because the text after it comes from the
    // model runtime and may vary.
    EXPECT_EQ(std::string(e.what()).rfind("RaveziVud stage 'albert' failed: ", 0), 0u) << e.what();
}

TEST_F(ChainTest, StoreWithoutModelsFailsWithTheFirstBundle) {
    auto store = newStore();
    // Both style halves are valid, so the failure can only come from asking the store for a model.
    const auto e = caught<RaveziVudError>([&] { RaveziVudSynthesizer::synthesize({0, 0}, style(), style(), 1, *store); });
    EXPECT_EQ(e.kind(), RaveziVudError::Kind::modelNotLoaded);
    EXPECT_EQ(e.name(), "KokoroAlbert.mlmodelc");
}

TEST_F(ChainTest, CancelledTaskRunsNoStage) {
    auto store = loadedStore();
    // Loading is finished before the cancelled token comes into force, so the exception comes from
    // synthesize. The scope must be a named object, since it has to stay alive during the call.
    platform::system::CancellationToken token;
    token.cancel();
    platform::system::CancellationScope scope(token);
    EXPECT_THROW(RaveziVudSynthesizer::synthesize({0, idOf("a"), 0}, style(), style(), 1, *store), CancellationError);
}
