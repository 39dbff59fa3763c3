// The NeuTTS sampler, bundle, synthesizer and manager on tiny models served
// by the fake hub.
#include <gtest/gtest.h>

#include "tests/support/Caught.hpp"
#include "tests/support/ChatterboxTestModels.hpp"
#include "tests/support/FakeHub.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/NeuTtsTestModels.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ModelNames.hpp"
#include "platform/system/CancellationToken.hpp"
#include "zuruduve/Repo.hpp"
#include "zuruduve/Shared/Download/AssetDownloader.hpp"
#include "zuruduve/TTS/Chatterbox/Pipeline/SplitMix64.hpp"
#include "zuruduve/TTS/NeuTts/NeuTtsManager.hpp"
#include "zuruduve/TTS/NeuTts/NeuTtsModels.hpp"
#include "zuruduve/TTS/NeuTts/NeuTtsPrompt.hpp"
#include "zuruduve/TTS/NeuTts/NeuTtsSynthesizer.hpp"

using namespace zuruduve;
using testsupport::caught;
using testsupport::NeuTtsTestModels;
namespace fs = std::filesystem;
using Options = NeuTtsTestModels::Options;
using SynthesisError = NeuTtsSynthesizer::SynthesisError;
using PromptError = NeuTtsPrompt::PromptError;

namespace {

// Exercises the NeuTTS speech path from top-k sampling up to the manager, using tiny generated
// models and a local fake server. Hub points the registry address at that server and loads into a
// temporary root; Bundle adds the loaded models and a short synthesis call. The sampler tests need
// neither and work on plain logit vectors. The fake models give predictable codes, so sample
// values and counts can be worked out by hand. Environment overrides have to be in place before a
// load.
constexpr float kInf = std::numeric_limits<float>::infinity();

// Member order matters: the server must exist before env reads its address, and root before
// repoDir is derived from it.
struct Hub {
    testsupport::FakeHub hub;
    testsupport::ScopedEnvironment env{"REGISTRY_URL", hub.baseURL()};
    testsupport::TempDirectory root;
    fs::path repoDir = root / "neutts-2e";
    Options options;
    explicit Hub(const Options& o = {}) : options(o) { NeuTtsTestModels::serveBundle(hub, o); }
    std::shared_ptr<const NeuTtsModels> load() { return NeuTtsModels::load(root.path()); }
    std::size_t gets(const std::string& path) { return hub.requestsMatching("/resolve/main/" + path).size(); }
};

struct Bundle : Hub {
    std::shared_ptr<const NeuTtsModels> models;
    explicit Bundle(const Options& o = {}) : Hub(o) { models = load(); }
    NeuTtsSynthesizer::Result speak(const std::string& text = "Go", std::uint64_t seed = 1, float temperature = 1.0f,
                                    const std::string& speaker = "emily") const {
        return NeuTtsSynthesizer(models, options.dims).synthesize(text, speaker, "neutral", temperature, 50, seed);
    }
    // Rebuilds the prompt from the same reference codes the served speaker file holds; its length
    // fixes the position of the first decode.
    int promptLength(const std::string& text = "Go") const {
        const auto r = NeuTtsPrompt::SpeakerReference::decode(NeuTtsTestModels::speakerFile(options.referenceCodes));
        return static_cast<int>(NeuTtsPrompt::buildIds(*models->tokenizer, text, r, "neutral").size());
    }
};

Options endsAtOnce() {
    Options o;
    o.eosAt = 0;  // the end token leads every decode output, barred for 50 draws
    return o;
}

int draw(const std::vector<float>& logits, int k, float temperature, std::optional<int> excluding, std::uint64_t seed) {
    SplitMix64 rng(seed);
    return NeuTtsSynthesizer::sampleTopK(logits, k, temperature, excluding, rng);
}

}  // namespace

TEST(NeuTtsSampler, BarsTheExcludedIdAndIsUniformOnEqualLogits) {
    std::vector<float> logits(10, 0.0f);
    logits[3] = 50.0f;  // the end token, by far the largest
    // With id 3 barred the rest are equal at 0, so a failed exclusion would show up at once: 3
    // would then win nearly every draw.
    for (std::uint64_t seed = 0; seed < 50; ++seed) EXPECT_NE(draw(logits, 4, 1.0f, 3, seed), 3);
    EXPECT_EQ(draw(logits, 4, 1.0f, std::nullopt, 0), 3);
    // Equal logits: the first k indices fill the slots, each drawn 1/k of the time.
    std::vector<int> counts(10, 0);
    // One generator runs through all 4000 draws, about 1000 for each of four slots. The standard
    // deviation is sqrt(4000 × 0.25 × 0.75), about 27, so a margin of 150 leaves ample room for
    // chance.
    SplitMix64 rng(9);
    for (int i = 0; i < 4000; ++i) ++counts[static_cast<std::size_t>(NeuTtsSynthesizer::sampleTopK(std::vector<float>(10, 1.0f), 4, 1.0f, std::nullopt, rng))];
    for (int i = 0; i < 4; ++i) EXPECT_NEAR(counts[static_cast<std::size_t>(i)], 1000, 150) << i;
    for (int i = 4; i < 10; ++i) EXPECT_EQ(counts[static_cast<std::size_t>(i)], 0) << i;
}

TEST(NeuTtsSampler, TemperatureZeroOneDrawAndNoEmptySlot) {
    const std::vector<float> logits{1.0f, 3.0f, 2.0f};
    for (std::uint64_t seed = 0; seed < 20; ++seed) {
        // probe is advanced one step from the same seed; equal states show that even a greedy pick
        // at temperature 0 uses up exactly one random number, which keeps the sequence aligned
        // whatever the temperature.
        SplitMix64 rng(seed), probe(seed);
        probe.next();
        EXPECT_EQ(NeuTtsSynthesizer::sampleTopK(logits, 3, 0.0f, std::nullopt, rng), 1);
        EXPECT_EQ(rng.state, probe.state);
        // More slots than candidates, and k below 1 counting as 1 (one slot: the largest).
        EXPECT_GE(draw(logits, 10, 5.0f, std::nullopt, seed), 0);
        // A logit of minus infinity can't displace an empty slot, which already holds that value,
        // so index 1 is the sole candidate however many slots are asked for.
        EXPECT_EQ(draw({-kInf, 2.0f, -kInf}, 50, 1.0f, std::nullopt, seed), 1);
        EXPECT_EQ(draw(logits, 0, 1.0f, std::nullopt, seed), 1);
        EXPECT_EQ(draw(logits, -3, 1.0f, std::nullopt, seed), 1);
    }
    EXPECT_EQ(draw({-kInf, -kInf}, 3, 1.0f, std::nullopt, 1), -1);
}

// The slot filling as first written (one linear scan for the least slot per
// replacement): the reference the heap must match slot for slot.
NeuTtsSynthesizer::TopKSlots referenceSlots(const std::vector<float>& logits, std::size_t slots, int skip) {
    // Empty slots are index -1 with minus infinity. For logits {1, 3, 2} and two slots, 1 goes to
    // slot 0, 3 to slot 1, then 2 replaces the 1, leaving indices {2, 1}. At least one slot is
    // needed, because slot 0 is read for the first logit.
    NeuTtsSynthesizer::TopKSlots out{std::vector<int>(slots, -1), std::vector<float>(slots, -kInf)};
    std::size_t minSlot = 0;
    for (std::size_t i = 0; i < logits.size(); ++i) {
        // The strict comparison keeps the earlier index on a tie. It is also false for NaN and for
        // minus infinity, so neither enters a slot. A skip of -1 matches no index.
        if (static_cast<int>(i) == skip || !(logits[i] > out.value[minSlot])) continue;
        out.index[minSlot] = static_cast<int>(i);
        out.value[minSlot] = logits[i];
        minSlot = 0;
        // Strict less-than makes the lowest-numbered slot win among equal minimums; the heap has
        // to break ties the same way to match.
        for (std::size_t s = 1; s < slots; ++s)
            if (out.value[s] < out.value[minSlot]) minSlot = s;
    }
    return out;
}

TEST(NeuTtsSampler, LargeKIsClampedAndPicksStayTheSame) {
    // Logits on a coarse grid, so ties and replacements of tied slots are common.
    SplitMix64 values(5);
    std::vector<float> logits(300);
    for (auto& v : logits) v = static_cast<float>(static_cast<int>(values.nextUniformFloat() * 8.0f));
    // Neither of these two can enter a slot, so at most 298 of the 300 logits are usable and the
    // largest values of k leave some slots empty.
    logits[7] = -kInf;
    logits[11] = std::numeric_limits<float>::quiet_NaN();
    for (int k : {1, 2, 5, 50, 299, 300, 301, 5000, std::numeric_limits<int>::max()}) {
        const std::size_t slots = std::min<std::size_t>(static_cast<std::size_t>(k), logits.size());
        for (int skip : {-1, 3}) {
            const auto excluding = skip >= 0 ? std::optional<int>(skip) : std::nullopt;
            const auto got = NeuTtsSynthesizer::topKSlots(logits, k, excluding);
            const auto want = referenceSlots(logits, slots, skip);
            EXPECT_EQ(got.index, want.index) << "k " << k;
            EXPECT_EQ(got.value, want.value) << "k " << k;
        }
        // Slots beyond the logits stay empty and are never picked: k past the
        // vocabulary draws as k equal to it.
        for (std::uint64_t seed = 0; seed < 20; ++seed)
            EXPECT_EQ(draw(logits, k, 0.7f, 3, seed), draw(logits, static_cast<int>(slots), 0.7f, 3, seed)) << k;
    }
    EXPECT_EQ(draw({}, std::numeric_limits<int>::max(), 1.0f, std::nullopt, 1), -1);
}

TEST(NeuTtsModels, CompleteCacheMakesNoRequest) {
    Hub h;
    NeuTtsTestModels::writeBundle(h.repoDir, h.options);
    testsupport::LogCapture logs;
    const auto m = h.load();
    EXPECT_TRUE(h.hub.requests().empty());
    EXPECT_TRUE(logs.contains("NeuTTS-2E assets found in cache at " + h.repoDir.string(), "NeuTtsModels"));
    EXPECT_EQ(m->repoDir, h.repoDir);
}

TEST(NeuTtsModels, MissingSpeakerOrIncompleteModelDownloads) {
    Hub h;
    NeuTtsTestModels::writeBundle(h.repoDir, h.options);
    fs::remove(h.repoDir / "samples/paul.json");
    testsupport::LogCapture logs;
    h.load();
    EXPECT_TRUE(logs.contains("Downloading NeuTTS-2E CoreML assets from HuggingFace\u2026", "NeuTtsModels"));
    EXPECT_EQ(h.gets("samples/paul.json"), 1u);
    EXPECT_EQ(h.gets("samples/emily.json"), 0u);
    // A model folder without its coremldata.bin is incomplete, not present.
    fs::remove(h.repoDir / ModelNames::NeuTts::codecFile / "coremldata.bin");
    const std::size_t before = h.hub.requests().size();
    h.load();
    EXPECT_GT(h.hub.requests().size(), before);
    EXPECT_TRUE(fs::exists(h.repoDir / ModelNames::NeuTts::codecFile / "coremldata.bin"));
}

TEST(NeuTtsModels, SpeakerFilesAreCheckedBeforeTheyAreWritten) {
    Hub h;
    const std::string repo = Repo(Repo::neuTts).remotePath();
    h.hub.removeFile(repo, "samples/paul.json");
    auto e = caught<AssetDownloader::Error>([&] { h.load(); });
    EXPECT_EQ(e.statusCode(), 404);
    EXPECT_EQ(e.description(), "neutts samples/paul.json");
    EXPECT_FALSE(fs::exists(h.repoDir / "samples/paul.json"));
    EXPECT_TRUE(fs::exists(h.repoDir / "samples/emily.json"));
    // A page served as an ordinary file must not end up in the cache, where its presence could
    // make a later load take it for a speaker file.
    h.hub.addFile(repo, "samples/paul.json", "<html>not json</html>");
    EXPECT_ANY_THROW(h.load());
    EXPECT_FALSE(fs::exists(h.repoDir / "samples/paul.json"));
}

TEST(NeuTtsSynthesizer, SpeaksAfterTheMinimumAndEndsAtTheEndToken) {
    const Bundle b(endsAtOnce());
    const auto r = b.speak();
    // Fifty draws with the end token barred give fifty speech codes; draw 51 takes the end token,
    // which is counted as generated but yields no code.
    EXPECT_EQ(r.generatedTokenCount, 51);
    EXPECT_EQ(r.codeCount, 50);
    ASSERT_EQ(r.samples.size(), 480u * 50);
    // The first code comes from the prefill, code j >= 1 from the decode at P + j - 1.
    const int p = b.promptLength();
    // Each code becomes 480 samples and the first sample of a block carries the code's value, so
    // stepping by 480 reads the codes back. At j = 1 the expected code is (10 + p) % 64, and it
    // wraps to 0 after 63.
    EXPECT_EQ(r.samples[0], 5.0f);
    for (int j = 1; j < 50; ++j)
        EXPECT_EQ(r.samples[static_cast<std::size_t>(480 * j)], static_cast<float>((10 + p + j - 1) % 64)) << j;
}

TEST(NeuTtsSynthesizer, ContextBoundAndCodecCap) {
    Options o;
    o.dims.maxCodecCodes = 8;
    o.logitsType = "fp16";
    const Bundle b(o);
    testsupport::LogCapture logs;
    const auto r = b.speak();
    // Generation runs until the context is used up: one position is held back and the prompt takes
    // its share. Every draw is a code, but only the first 8 reach the codec, giving 8 × 480 = 3840
    // samples.
    const int draws = o.dims.maxContext - 1 - b.promptLength();
    EXPECT_EQ(r.generatedTokenCount, draws);
    EXPECT_EQ(r.codeCount, draws);
    EXPECT_EQ(r.samples.size(), 480u * 8);
    EXPECT_TRUE(logs.contains(std::to_string(draws) + " codes exceed the codec's 8; decoding the first 8"));
}

TEST(NeuTtsSynthesizer, SameSeedSameTokens) {
    const Bundle b(endsAtOnce());
    const auto first = b.speak("Go", 3, 100.0f), again = b.speak("Go", 3, 100.0f), other = b.speak("Go", 4, 100.0f);
    EXPECT_EQ(first.samples, again.samples);
    EXPECT_NE(first.samples, other.samples);
}

TEST(NeuTtsSynthesizer, Refusals) {
    Options noSpeech = endsAtOnce();
    noSpeech.speech = false;
    // The offset is chosen so that speech0 + firstCode equals 1, an ordinary text token. With the
    // prefill and the decodes both off the speech range, no code is collected.
    noSpeech.firstCode = 1 - static_cast<int>(NeuTtsTestModels::speech0);  // the prefill's pick is "a" too
    const Bundle silent(noSpeech);
    EXPECT_STREQ(caught<SynthesisError>([&] { silent.speak(); }).what(), "The language model produced no speech tokens");

    Options ints;
    ints.logitsType = "int32";
    const Bundle intLogits(ints);
    EXPECT_EQ(caught<SynthesisError>([&] { intLogits.speak(); }), SynthesisError::missingOutput("unexpected dataType 131104"));

    Options shortCache;
    shortCache.kvLayers = 1;
    EXPECT_EQ(caught<SynthesisError>([&] { Bundle(shortCache).speak(); }), SynthesisError::missingOutput("kv_k"));
    Options intCache;
    intCache.kvType = "int32";
    EXPECT_EQ(caught<SynthesisError>([&] { Bundle(intCache).speak(); }), SynthesisError::missingOutput("kv_k"));
    Options smallState;
    smallState.stateContext = 32;
    EXPECT_EQ(caught<SynthesisError>([&] { Bundle(smallState).speak(); }), SynthesisError::missingOutput("kv_k_0"));
}

TEST(NeuTtsSynthesizer, SpeakerChecks) {
    const Bundle b(endsAtOnce());
    // Speaker names are exact and checked before any file is read.
    fs::remove_all(b.repoDir / "samples");
    // With the samples folder gone, a file read would fail differently, so this exact error shows
    // that the name check comes first.
    EXPECT_EQ(caught<PromptError>([&] { b.speak("Go", 1, 1.0f, "Emily"); }), PromptError::unknownSpeaker("Emily"));
    // A reference code outside the codebook fails, naming the file.
    fs::create_directories(b.repoDir / "samples");
    // Writing the file after the models are loaded works because speaker files are read at
    // synthesis time. Code 1 is valid; 70000 isn't.
    testsupport::writeFile(b.repoDir / "samples/emily.json", R"({"codes":[1,70000],"text":"Hi."})");
    const auto e = caught<PromptError>([&] { b.speak(); });
    EXPECT_EQ(e.kind(), PromptError::Kind::invalidReference);
    EXPECT_NE(std::string(e.what()).find("samples/emily.json"), std::string::npos);
}

TEST(NeuTtsSynthesizer, CancelledSynthesisStopsAtItsNextPrediction) {
    const Bundle b(endsAtOnce());
    platform::system::CancellationToken token;
    token.cancel();
    // The scope makes the token apply to the synthesis without passing it along. It starts after
    // the bundle is loaded, so loading isn't cancelled, and is declared after the token so that it
    // ends first.
    const platform::system::CancellationScope scope(token);
    EXPECT_THROW(b.speak(), CancellationError);
}

TEST(NeuTtsManager, DownloadsAndSpeaksDeterministically) {
    const Options o = endsAtOnce();
    Hub h(o);
    testsupport::TempDirectory cache;
    // The manager takes no folder, so its cache is redirected through the environment, and this
    // has to happen before its first synthesis. Hub's own root stays unused here.
    testsupport::ScopedEnvironment xdg("XDG_CACHE_HOME", cache.path().string());
    testsupport::LogCapture logs;
    NeuTtsManager manager(o.dims);
    const auto a = manager.synthesize("Go", "paul", "happy", 1.0f, 50, 7);
    EXPECT_TRUE(manager.isLoaded());
    EXPECT_TRUE(fs::exists(cache / "zuruduve/Models/neutts-2e/samples/steven.json"));
    EXPECT_EQ(a.sampleRate, 24000);
    EXPECT_EQ(a.samples.size(), 480u * 50);
    EXPECT_TRUE(logs.contains("NeuTTS-2E models ready", "NeuTtsManager"));
    EXPECT_TRUE(logs.contains("Synthesized 1.00s (50 codes): prefill ", "NeuTtsManager"));
    const std::size_t requests = h.hub.requests().size();
    EXPECT_EQ(manager.synthesize("Go", "paul", "happy", 1.0f, 50, 7).samples, a.samples);
    EXPECT_EQ(h.hub.requests().size(), requests);
}

TEST(NeuTtsSynthesizer, ProductionDimensionsSmoke) {
    Options o = NeuTtsTestModels::productionCheap();
    o.eosAt = 0;
    testsupport::TempDirectory root;
    NeuTtsTestModels::writeBundle(root / "neutts-2e", o);
    const auto models = NeuTtsModels::load(root.path());
    // No dims are passed, so the synthesizer's default dimensions must fit the bundle written
    // above. That bundle goes straight to disk, so no server is needed.
    const auto r = NeuTtsSynthesizer(models).synthesize("Go", "sophie", "sad", 1.0f, 50, 2);
    EXPECT_EQ(r.generatedTokenCount, 51);
    EXPECT_EQ(r.samples.size(), 480u * 50);
}
