// The Nano sampler, and the synthesizer and manager on tiny bundles served
// by the fake hub.
#include <gtest/gtest.h>

#include "tests/support/Caught.hpp"
#include "tests/support/ChatterboxTestModels.hpp"
#include "tests/support/FakeHub.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/TTS/Chatterbox/ChatterboxError.hpp"
#include "zuruduve/TTS/Chatterbox/Nano/ChatterboxNanoManager.hpp"
#include "zuruduve/TTS/Chatterbox/Nano/ChatterboxNanoModels.hpp"
#include "zuruduve/TTS/Chatterbox/Nano/ChatterboxNanoSynthesizer.hpp"
#include "zuruduve/TTS/Chatterbox/Nano/ChatterboxNanoTokenizer.hpp"
#include "tests/support/ByteLevelBpeFiles.hpp"
#include "zuruduve/TTS/Chatterbox/Nano/ChatterboxNanoConstants.hpp"
#include "zuruduve/TTS/Chatterbox/Pipeline/SplitMix64.hpp"

using namespace zuruduve;
using testsupport::caught;
using testsupport::ChatterboxTestModels;
namespace fs = std::filesystem;

namespace {

using Options = ChatterboxTestModels::Options;
// Scores the sampler rules out are set to minus this value in place, so the expected vectors below
// use it for cut ids.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Takes the logits by value because sample() rewrites the vector it is given; a test can thus pass
// one vector for many seeds. Each call starts a fresh generator, so the result depends on the
// arguments alone.
int draw(std::vector<float> logits, float temperature, int topK, float topP, float penalty, std::uint64_t seed,
         const std::vector<int>& history = {}) {
    SplitMix64 rng(seed);
    return ChatterboxNanoSynthesizer::sample(logits, history, temperature, topK, topP, penalty, rng);
}

// "a" normalises to "A.": two text ids, 4 conditioning rows, L = 7.
constexpr int kShortL = 7;

// Sets the fake decode to end after the given number of speech tokens, for prompts where L is 7.
// The first token comes from the prefill, so four tokens need decodes at 7, 8 and 9, and the end
// falls at 7 + 4 - 1 = 10.
Options endingAfter(int tokens, Options o = ChatterboxTestModels::nano()) {
    o.eosAt = kShortL + tokens - 1;  // the decode at cur_len eosAt yields the end
    return o;
}

// Member order matters: env reads hub.baseURL() while being built, so hub must be declared first.
// Destruction runs in reverse, which restores REGISTRY_URL before the fake hub goes away.
struct Hub {
    testsupport::FakeHub hub;
    testsupport::ScopedEnvironment env{"REGISTRY_URL", hub.baseURL()};
    testsupport::TempDirectory root;
    explicit Hub(const Options& o) { ChatterboxTestModels::serveNano(hub, o); }
};

// Loads through the real loader. The Hub base is built before the constructor body runs, so the
// files are already served and REGISTRY_URL is already set when load() asks for them.
struct Bundle : Hub {
    Options options;
    std::shared_ptr<const ChatterboxNanoModels> models;
    explicit Bundle(const Options& o) : Hub(o), options(o) {
        models = ChatterboxNanoModels::load(root.path(), ChatterboxNanoOutputCapacity::standard, nullptr, o.dims);
    }
    // Fixes the sampling settings so that tests vary only the text and the seed.
    ChatterboxNanoSynthesizer::Result speak(const std::string& text, std::uint64_t seed = 1) const {
        return ChatterboxNanoSynthesizer(models, options.dims).synthesize(text, 0.8f, 1000, 0.95f, 1.2f, seed);
    }
};

}  // namespace

// sample() edits the scores in place, which lets the test check each step by looking at the vector
// and ignoring the drawn id.
TEST(ChatterboxNanoSampler, SettingsThatDisableEachStep) {
    const std::vector<float> in{1.0f, -2.0f, 3.0f, 0.5f};
    struct Case {
        float temperature;
        int topK;
        float topP;
        float penalty;
    };
    // Temperature 1 or 0, top-k 0 or >= the count, top-p 1, penalty 1.
    for (const Case c : {Case{1, 0, 1, 1}, Case{0, 0, 1, 1}, Case{1, 4, 1, 1}, Case{1, 9, 1, 1}}) {
        std::vector<float> l = in;
        SplitMix64 rng(3);
        // The history holds ids 0 and 2, so a penalty of 1 is applied to real scores and must
        // still leave them unchanged.
        ChatterboxNanoSynthesizer::sample(l, {0, 2}, c.temperature, c.topK, c.topP, c.penalty, rng);
        EXPECT_EQ(l, in) << c.temperature << " " << c.topK;
    }
    SplitMix64 rng(3);
    std::vector<float> l = in;
    // Scores are divided by the temperature: 3.0 / 2 = 1.5. The empty history keeps the penalty
    // out of the result.
    ChatterboxNanoSynthesizer::sample(l, {}, 2.0f, 0, 1.0f, 1.0f, rng);
    EXPECT_EQ(l, (std::vector<float>{0.5f, -1.0f, 1.5f, 0.25f}));
    l = in;
    // With top-k 2 the scores 3.0 and 1.0 survive at their own positions; the vector is neither
    // sorted nor shortened.
    ChatterboxNanoSynthesizer::sample(l, {}, 1.0f, 2, 1.0f, 1.0f, rng);
    EXPECT_EQ(l, (std::vector<float>{1.0f, -kInf, 3.0f, -kInf}));
    // Top-p keeps the heaviest ids up to the mass, then the penalty runs last
    // on each distinct id of the history (a repeated id once).
    l = {0.0f, 0.0f, 10.0f, 9.0f};
    // Id 2 alone holds about 0.73 of the mass, already past 0.5, so id 3 is cut. The penalty then
    // halves 10 to 5; counting the repeated id 2 twice would give 2.5.
    ChatterboxNanoSynthesizer::sample(l, {2, 2, 3}, 1.0f, 0, 0.5f, 2.0f, rng);
    EXPECT_EQ(l, (std::vector<float>{-kInf, -kInf, 5.0f, -kInf}));
    l = {-3.0f, 3.0f};
    // A negative score is multiplied and a positive one divided, so both get less likely: -3 * 2 =
    // -6 and 3 / 2 = 1.5. Dividing -3 would have raised it.
    ChatterboxNanoSynthesizer::sample(l, {0, 1, 0}, 1.0f, 0, 1.0f, 2.0f, rng);
    EXPECT_EQ(l, (std::vector<float>{-6.0f, 1.5f}));
}

// Pins the exact drawing rule, since another way of turning the uniform value into an id would
// change the output for a given seed.
TEST(ChatterboxNanoSampler, OneDrawWithThresholdSumTimesUniform) {
    const std::vector<float> logits{0.0f, std::log(3.0f)};  // weights 1/3 : 1 after the max
    for (std::uint64_t seed = 0; seed < 40; ++seed) {
        SplitMix64 probe(seed);
        // The probe repeats the one draw that sample() should make from the same seed.
        const float u = probe.nextUniformFloat();
        const float r = (1.0f + 1.0f / 3.0f) * u;
        // Id 0 wins while r is at most 1/3, that is, while u is at most 0.25. For u = 0.2, r is
        // about 0.27 and gives id 0; for u = 0.5, r is about 0.67 and gives id 1.
        const int expected = r - 1.0f / 3.0f <= 0.0f ? 0 : 1;
        SplitMix64 rng(seed);
        std::vector<float> l = logits;
        EXPECT_EQ(ChatterboxNanoSynthesizer::sample(l, {}, 1.0f, 0, 1.0f, 1.0f, rng), expected) << seed;
        // Equal states show that sampling used up exactly one draw; an extra one would shift all
        // later tokens.
        EXPECT_EQ(rng.state, probe.state);
    }
}

TEST(ChatterboxNanoSampler, StartHistoryPenalisesTheStartToken) {
    // The size covers ids 0 to 6562, so both 6561 and the end id 6562 are valid indices.
    std::vector<float> l(6563, 0.0f);
    l[6561] = 4.0f;
    SplitMix64 rng(1);
    ChatterboxNanoSynthesizer::sample(l, {6561}, 1.0f, 0, 1.0f, 1.2f, rng);
    EXPECT_FLOAT_EQ(l[6561], 4.0f / 1.2f);
}

// NaN compares false with everything, so a plain "greater than" sort or a running sum can
// misbehave on it. The drawn id must still lie inside the vector.
TEST(ChatterboxNanoSampler, NaNScoresNeitherCrashNorEscape) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::vector<float> l(2000, 0.0f);
    // Ids 0, 3, 6 and so on become NaN. Id 500 is not a multiple of 3, so the peak set next is a
    // real number.
    for (std::size_t i = 0; i < l.size(); i += 3) l[i] = nan;
    l[500] = 5.0f;
    for (std::uint64_t seed = 0; seed < 10; ++seed) {
        const int id = draw(l, 0.8f, 1000, 0.95f, 1.2f, seed, {1, 2});
        EXPECT_GE(id, 0);
        EXPECT_LT(id, 2000);
    }
    // With nothing but NaN to choose from, the result falls back to id 0.
    EXPECT_EQ(draw({nan, nan}, 1.0f, 1, 0.5f, 1.0f, 1), 0);
}

TEST(ChatterboxNanoSynthesizer, SpeaksTokensIntoAudio) {
    const Bundle b(endingAfter(4));
    const auto r = b.speak("a");
    // Four speech tokens plus the three silence tokens added after them.
    ASSERT_EQ(r.tokenCount, 4 + 3);
    EXPECT_EQ(r.decodeSteps, 5);
    // Each token yields 960 samples, the added silence included.
    ASSERT_EQ(r.samples.size(), 960u * 7);
    // The first half of the first token is muted, and the fade then rises to full level by sample
    // 959.
    for (std::size_t i = 0; i < 480; ++i) ASSERT_EQ(r.samples[i], 0.0f);
    EXPECT_NEAR(r.samples[959], 100.0f, 1.0f);  // the first token, faded in to full
    // Speech token j >= 1 comes from the decode at cur_len L + j - 1; then the silence.
    for (int j = 1; j < 4; ++j)
        EXPECT_EQ(std::lround(r.samples[static_cast<std::size_t>(960 * j + 10)]), 200 + kShortL + j - 1) << j;
    for (int j = 4; j < 7; ++j) EXPECT_EQ(std::lround(r.samples[static_cast<std::size_t>(960 * j + 10)]), 4299) << j;
}

// Both runs have the same token count, so the difference for seed 43 must lie in the sample
// values.
TEST(ChatterboxNanoSynthesizer, SameSeedSameSamples) {
    const Bundle b(endingAfter(3));
    const auto first = b.speak("a", 42), again = b.speak("a", 42), other = b.speak("a", 43);
    EXPECT_EQ(first.samples, again.samples);
    EXPECT_NE(first.samples, other.samples);
}

TEST(ChatterboxNanoSynthesizer, GenerationBudget) {
    // B = 20, P = 3: B - P - 3 = 14 speech tokens fit, the 15th fails.
    const Bundle fits(endingAfter(14));
    // 14 speech tokens and 3 of silence, with the 3 prompt tokens, fill the budget of 20 exactly.
    EXPECT_EQ(fits.speak("a").tokenCount, 17);
    const Bundle over(endingAfter(15));
    EXPECT_EQ(caught<ChatterboxError>([&] { over.speak("a"); }), ChatterboxError::generationTooLong(15, 14));
    // A prompt of 17 tokens leaves no budget: the first speech token fails.
    Options o = endingAfter(2);
    // 20 - 17 - 3 = 0.
    o.promptTokens = 17;
    const Bundle none(o);
    EXPECT_EQ(caught<ChatterboxError>([&] { none.speak("a"); }), ChatterboxError::generationTooLong(1, 0));
}

TEST(ChatterboxNanoSynthesizer, PrefillWindowAndFirstTokenEnd) {
    Options o = ChatterboxTestModels::nano();
    // endingAfter() assumes L = 7, so the end is set by hand. With L = 24, the decode at 24 gives
    // a second token and the one at 25 ends the speech.
    o.eosAt = 25;
    const Bundle b(o);
    // 18 letters and "." = 19 ids: L = 4 + 19 + 1 = 24, the whole window.
    const std::string fits = "abcdefghijklmnopqr";
    EXPECT_GT(b.speak(fits).tokenCount, 3);
    // One more letter makes 20 ids, while the window leaves 24 - 4 - 1 = 19 for text.
    EXPECT_EQ(caught<ChatterboxError>([&] { b.speak(fits + "s"); }), ChatterboxError::textTooLong(20, 19));

    Options end = ChatterboxTestModels::nano();
    // The prefill itself yields the end id, so generation stops with nothing to voice and must
    // report an error instead of returning only silence.
    end.firstToken = 6562;
    const Bundle e(end);
    EXPECT_EQ(caught<ChatterboxError>([&] { e.speak("a"); }).detail(), "no speech tokens generated");
}

TEST(ChatterboxNanoManager, DownloadsAndSpeaksDeterministically) {
    const Options o = endingAfter(3);
    Hub h(o);
    testsupport::TempDirectory cache;
    // Points the model cache at a temporary directory, so the run starts with no cached files and
    // leaves the user's cache alone.
    testsupport::ScopedEnvironment xdg("XDG_CACHE_HOME", cache.path().string());
    testsupport::LogCapture logs;
    ChatterboxNanoManager manager(ChatterboxNanoOutputCapacity::standard, o.dims);
    EXPECT_FALSE(manager.isLoaded());
    // Loading is lazy: the first synthesis downloads and loads the models without a prior
    // initialize().
    const auto a = manager.synthesize("a", 0.8f, 1000, 0.95f, 1.2f, 7);
    EXPECT_TRUE(manager.isLoaded());
    EXPECT_TRUE(fs::exists(cache / "zuruduve/Models/chatterbox-nano" / ModelNames::ChatterboxNano::mergesFile));
    EXPECT_EQ(a.sampleRate, 24000);
    // 3 speech and 3 silence tokens make 5760 samples, which at 24000 Hz is the 0.24s in the log
    // line below.
    EXPECT_EQ(a.samples.size(), 960u * 6);
    EXPECT_TRUE(logs.contains("Chatterbox Nano models ready (standard capacity)", "ChatterboxNanoManager"));
    EXPECT_TRUE(logs.contains("Synthesized 0.24s (6 tokens): prefill ", "ChatterboxNanoManager"));
    // Taken after the first synthesis, so any later increase would mean that a loaded manager went
    // back to the hub.
    const std::size_t requests = h.hub.requests().size();
    manager.initialize();
    EXPECT_EQ(manager.synthesize("a", 0.8f, 1000, 0.95f, 1.2f, 7).samples, a.samples);
    EXPECT_EQ(h.hub.requests().size(), requests);
}

TEST(ChatterboxNanoManager, ExtendedCapacityDownloadsTheExtendedVariant) {
    // 30 speech tokens exceed the standard budget (14) but fit the extended one (34).
    Options o = endingAfter(30);
    Hub h(o);
    testsupport::TempDirectory cache;
    testsupport::ScopedEnvironment xdg("XDG_CACHE_HOME", cache.path().string());
    testsupport::LogCapture logs;
    ChatterboxNanoManager manager(ChatterboxNanoOutputCapacity::extended, ChatterboxTestModels::extendedDims(o.dims));
    const auto a = manager.synthesize("a", 0.8f, 1000, 0.95f, 1.2f, 1);
    EXPECT_EQ(a.samples.size(), 960u * 33);
    EXPECT_TRUE(logs.contains("Chatterbox Nano models ready (extended capacity)", "ChatterboxNanoManager"));
    // The trailing slash matches requests for files inside the extended flow model's folder.
    EXPECT_FALSE(h.hub.requestsMatching(std::string(ModelNames::ChatterboxNano::flowFileExtended) + "/").empty());
    // The same bundle and cache at standard capacity stop at the 15th token, so the longer output
    // above comes from the capacity and not from the models served.
    ChatterboxNanoManager standard(ChatterboxNanoOutputCapacity::standard, o.dims);
    EXPECT_EQ(caught<ChatterboxError>([&] { standard.synthesize("a", 0.8f, 1000, 0.95f, 1.2f, 1); }),
              ChatterboxError::generationTooLong(15, 14));
}

TEST(ChatterboxNanoSynthesizer, ProductionDimensionsSmoke) {
    // The stage models at production size; the tables are built in memory
    // (the loader's file path is covered at small size above).
    Options o = ChatterboxTestModels::nanoProductionCheap();
    // "hi" -> "Hi.": three text ids, L = 34 + 3 + 1 = 38; three speech tokens.
    o.eosAt = 38 + 2;
    testsupport::TempDirectory root;
    const auto& d = o.dims;
    auto load = [&](const fs::path& folder) { return ml::MLModel::load(folder); };
    testsupport::writeFile(root / "voice.safetensors", ChatterboxTestModels::voiceFile(o));
    const auto tk = ChatterboxTestModels::nanoTokenizer();
    testsupport::writeFile(root / "vocab.json", tk.vocabJson());
    testsupport::writeFile(root / "merges.txt", tk.mergesTxt());
    testsupport::writeFile(root / "added.json", tk.addedTokensJson());
    // Builds a table with one value in every cell, as only the dimensions matter here.
    auto table = [&](std::int64_t rows, float v) {
        return ChatterboxTables::Table{rows, d.hiddenSize,
                                       std::vector<float>(static_cast<std::size_t>(rows * d.hiddenSize), v)};
    };
    // Aggregate initialisation bypasses the loader, so the values must follow the member order of
    // ChatterboxNanoModels.
    const auto models = std::make_shared<const ChatterboxNanoModels>(ChatterboxNanoModels{
        load(ChatterboxTestModels::writePrefill(root / "p.mlmodelc", o)),
        load(ChatterboxTestModels::writeDecode(root / "d.mlmodelc", o)),
        load(ChatterboxTestModels::writeFlow(root / "f.mlmodelc", o)),
        load(ChatterboxTestModels::writeVocoder(root / "v.mlmodelc", o)), ChatterboxNanoOutputCapacity::standard,
        std::make_shared<const ChatterboxNanoTokenizer>(root / "vocab.json", root / "merges.txt", root / "added.json"),
        ChatterboxTables::Nano{table(ChatterboxNanoConstants::textVocabSize, 0.125f),
                               table(ChatterboxNanoConstants::outputVocabSize, 0.25f)},
        ChatterboxTables::loadVoice(root / "voice.safetensors"), root.path()});
    // No dimensions are passed, so this runs on the synthesizer's defaults, which the models built
    // above have to match.
    const auto r = ChatterboxNanoSynthesizer(models).synthesize("hi", 0.8f, 1000, 0.95f, 1.2f, 5);
    // The end at 40 = 38 + 3 - 1 gives 3 speech tokens, and 3 of silence follow.
    EXPECT_EQ(r.tokenCount, 6);
    EXPECT_EQ(r.samples.size(), 960u * 6);
}
