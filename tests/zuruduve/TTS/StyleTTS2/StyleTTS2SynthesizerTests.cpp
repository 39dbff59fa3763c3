/*
 * Drives the StyleTTS2 synthesizer from token ids to samples over test models written into a
 * temporary folder. A test calls load(), which writes the models, loads a store on the CPU and
 * builds a synthesizer sharing that store; run() then feeds it ids with a fixed mel and a seed.
 * load() must come before run(), and calling it again replaces both objects, so one test can try
 * several model variants. Expected sizes follow one rule: 300 samples per aligned frame, less 50
 * cut from the tail.
 */
#include <gtest/gtest.h>

#include "tests/support/Caught.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/StyleTTS2Models.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2ModelStore.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2Synthesizer.hpp"

using namespace zuruduve;
using Ids = std::vector<std::int32_t>;
namespace fs = std::filesystem;

namespace {

struct StyleTTS2SynthesizerTest : ::testing::Test {
    void load(const testsupport::StyleTTS2ModelOptions& o = {}) {
        testsupport::writeStyleTTS2Models(dir / "styletts2", o);
        store = std::make_shared<StyleTTS2ModelStore>(dir.path(), ml::MLComputeUnits::cpuOnly);
        store->loadIfNeeded();
        synthesizer = std::make_unique<StyleTTS2Synthesizer>(store);
    }
    std::vector<float> run(const Ids& ids, std::uint64_t seed = 7) const {
        return synthesizer->synthesize(ids, mel, 5, 0.3f, 0.7f, seed);
    }
    // n must be at least 1, because the first id is overwritten with the pad id 0; the test of
    // empty input passes {} to run() instead.
    static Ids ids(std::size_t n, std::int32_t id = 40) {
        Ids out(n, id);
        out[0] = 0;
        return out;
    }

    testsupport::ScopedEnvironment env{"REGISTRY_URL", "http://127.0.0.1:9"};
    testsupport::TempDirectory dir;
    testsupport::LogCapture logs;
    std::vector<float> mel = std::vector<float>(80 * 5, 0.1f);
    std::shared_ptr<StyleTTS2ModelStore> store;
    std::unique_ptr<StyleTTS2Synthesizer> synthesizer;
};

}  // namespace

TEST_F(StyleTTS2SynthesizerTest, SamplesFollowTheDurations) {
    testsupport::StyleTTS2ModelOptions o;
    o.durations = {{0, 1}, {41, 4}};
    load(o);
    Ids chunk = ids(10);
    chunk[3] = 41;
    const auto audio = run(chunk);
    // Pad 1 frame, eight ids of 2, one of 4.
    EXPECT_EQ(audio.size(), 300u * 21u - 50u);
    EXPECT_TRUE(logs.contains("StyleTTS2 alignment: 10 tokens \u2192 21 frames", "StyleTTS2Synthesizer"));
    // One seed repeats the audio exactly and another changes it. Seed 0 gives the same audio as
    // the constant below.
    EXPECT_EQ(audio, run(chunk));
    EXPECT_NE(audio, run(chunk, 8));
    EXPECT_EQ(run(chunk, 0), run(chunk, 0xDEADBEEFCAFEBABEull));
}

TEST_F(StyleTTS2SynthesizerTest, TokenLengthsAndBuckets) {
    load();
    // Without a durations list the pad id also takes 2 frames, so 57 ids give 114.
    EXPECT_EQ(run(ids(57)).size(), 300u * 114u - 50u);
    EXPECT_FALSE(logs.contains("Loaded bert_fp16_t"));
    // 60 ids run the 64-token bucket (fixed shapes: anything else is refused).
    EXPECT_EQ(run(ids(60)).size(), 300u * 120u - 50u);
    EXPECT_TRUE(logs.contains("Loaded bert_fp16_t64.mlmodelc"));
    EXPECT_TRUE(logs.contains("Loaded fused_diffusion_sampler_fp16_t64.mlmodelc"));
    EXPECT_EQ(run(ids(256)).size(), 300u * 512u - 50u);

    // Cleared so that the empty log below shows that 257 ids, one more than the run above, are
    // refused before anything is logged.
    logs.clear();
    const auto over = testsupport::caught<StyleTTS2Error>([&] { run(ids(257)); });
    EXPECT_EQ(over.kind(), StyleTTS2Error::Kind::noBucketAvailable);
    EXPECT_EQ(over.tokenCount(), 257);
    EXPECT_TRUE(logs.entries().empty());

    const auto empty = testsupport::caught<StyleTTS2Error>([&] { run({}); });
    EXPECT_STREQ(empty.what(), "StyleTTS2 text_encoder tensor shape mismatch: expected [1, N] with N >= 1, got [1, 0]");
    // mel holds 80 x 5 values, so announcing 4 frames is a mismatch, reported under the reference
    // encoder stage.
    const auto badMel = testsupport::caught<StyleTTS2Error>([&] { synthesizer->synthesize(ids(5), mel, 4, 0, 0, 1); });
    EXPECT_EQ(badMel.stage(), "ref_encoder");
}

TEST_F(StyleTTS2SynthesizerTest, TheTailTrim) {
    for (int limit : {50, 51}) {
        testsupport::StyleTTS2ModelOptions o;
        // 50 samples leave nothing after the trim and 51 leave one.
        o.audioLimit = limit;
        load(o);
        EXPECT_EQ(run(ids(3)).size(), static_cast<std::size_t>(limit - 50)) << limit;
    }
}

TEST_F(StyleTTS2SynthesizerTest, WrongModels) {
    testsupport::StyleTTS2ModelOptions three;
    three.threeOutputBert = true;
    load(three);
    const auto bert = testsupport::caught<StyleTTS2Error>([&] { run(ids(5)); });
    EXPECT_EQ(bert.kind(), StyleTTS2Error::Kind::inferenceFailed);
    EXPECT_EQ(bert.stage(), "bert");
    EXPECT_EQ(bert.underlying(), "expected 2 outputs, got 3");

    testsupport::StyleTTS2ModelOptions rank2;
    rank2.rank2Logits = true;
    load(rank2);
    const auto logits = testsupport::caught<StyleTTS2Error>([&] { run(ids(5)); });
    EXPECT_EQ(logits.kind(), StyleTTS2Error::Kind::invalidTensorShape);
    EXPECT_EQ(logits.stage(), "duration_logits");
    EXPECT_EQ(logits.expected(), "[1, T, C]");

    // The synthesizer shares this store, so unloading it makes the next run fail.
    store->unload();
    EXPECT_EQ(testsupport::caught<StyleTTS2Error>([&] { run(ids(5)); }).kind(), StyleTTS2Error::Kind::notInitialized);
}
