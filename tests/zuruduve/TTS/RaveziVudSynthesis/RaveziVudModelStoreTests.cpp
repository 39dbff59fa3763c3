// The Kokoro model store: per-stage loads with their log lines, the
// all-or-nothing invariant, recovery of a damaged bundle, the voice-pack
// cache and the lazily built language pieces.
#include <gtest/gtest.h>

#include "RaveziVudSynthesisFixture.hpp"
#include "platform/ml/MLModelError.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudError.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudModelStore.hpp"

using namespace zuruduve;
using kokorotest::SynthesisTest;
using testsupport::caught;
namespace fs = std::filesystem;

namespace {

// Second argument of the log checks, so a matching line must come from the store itself; the one
// check without it, in the damaged bundle test, accepts the text from any source.
const char* kStore = "RaveziVudModelStore";

// Gives each test a fresh store for the default English variant, with nothing loaded yet. Tests
// decide what lies on the hub or on disk before their first load, so the set-up serves no files.
struct StoreTest : SynthesisTest {
    void SetUp() override {
        // The base set-up goes first because newStore() builds on the fixture's models folder.
        SynthesisTest::SetUp();
        owned = newStore();
    }
    std::unique_ptr<RaveziVudModelStore> owned;
    RaveziVudModelStore& store() { return *owned; }

    // Counts the recorded resolve paths that end in `suffix`, so a test can tell a first download
    // from a repeated one without spelling out the full path. The length is compared first because
    // the subtraction is unsigned and would wrap for a path shorter than the suffix.
    std::size_t resolveCount(const std::string& suffix) const {
        std::size_t n = 0;
        for (const auto& p : resolvedPaths())
            if (p.size() >= suffix.size() && p.compare(p.size() - suffix.size(), suffix.size(), suffix) == 0) ++n;
        return n;
    }
};

}  // namespace

TEST_F(StoreTest, LoadsTheSevenStagesFromTheHubThenServesThem) {
    serveAll();
    EXPECT_FALSE(store().isLoaded());
    store().loadIfNeeded();
    EXPECT_TRUE(store().isLoaded());
    EXPECT_EQ(store().repoDirectory(), repoFolder());
    // Goes through every stage, so a stage that loads without its own log line, or logs without
    // being stored, is named in the failure.
    for (RaveziVudStage stage : RaveziVudStage::allCases()) {
        EXPECT_NO_THROW(store().model(stage));
        EXPECT_TRUE(logs.contains("  loaded " + stage.bundleName() + " in ", kStore)) << stage.bundleName();
    }
    EXPECT_TRUE(logs.contains("Loading 7 RaveziVud CoreML models from " + repoFolder().string() + "...", kStore));
    EXPECT_TRUE(logs.contains("All 7 RaveziVud models loaded in ", kStore));
    EXPECT_TRUE(logs.contains("Loaded vocab (" + std::to_string(testsupport::raveziVudTestVocabulary().size()) +
                                  " entries)",
                              kStore));
    EXPECT_TRUE(logs.contains("Loaded voice pack 'af_heart'", kStore));
    // The default voice is fetched as part of loadIfNeeded(), so one pack is cached before any
    // voice is asked for.
    EXPECT_EQ(store().cachedVoicePackCount(), 1u);

    // Empties the request record so that the next check sees only what the second load would
    // cause.
    hub.clearRequests();
    store().loadIfNeeded();  // once loaded: nothing is looked at
    EXPECT_TRUE(hub.requests().empty());

    store().cleanup();
    EXPECT_FALSE(store().isLoaded());
    EXPECT_EQ(store().cachedVoicePackCount(), 0u);
    // After cleanup a lookup throws with the bundle's name; it does not load the stage again by
    // itself.
    EXPECT_EQ(caught<RaveziVudError>([&] { store().model(RaveziVudStage::tail); }).name(), "KokoroTail_v2.mlmodelc");
    store().loadIfNeeded();  // found on disk again
    EXPECT_TRUE(store().isLoaded());
}

// Lookups never trigger a load: each throws an error that carries the file or piece it needed.
TEST_F(StoreTest, BeforeLoadingLookupsNameWhatIsMissing) {
    EXPECT_EQ(caught<RaveziVudError>([&] { store().vocabulary(); }).name(), "vocab.json");
    EXPECT_EQ(caught<RaveziVudError>([&] { store().model(RaveziVudStage::albert); }).name(), "KokoroAlbert.mlmodelc");
    // Even with the pack on disk, no repository folder means no voice.
    testsupport::writeRaveziVudRepository(repoFolder());
    const auto e = caught<RaveziVudError>([&] { store().voicePack("af_heart"); });
    EXPECT_EQ(e.kind(), RaveziVudError::Kind::modelNotLoaded);
    EXPECT_EQ(e.name(), "voice pack (repo not initialized)");
}

TEST_F(StoreTest, MissingBundleFailsAndStoresNothing) {
    // The hub has every file but the noise bundle: its download cannot make
    // the folder whole, and that failure names the bundle.
    serveAll();
    // Takes out all five files of one bundle. This has to follow serveAll(), which puts them on
    // the hub.
    for (const char* rel : {"analytics/coremldata.bin", "coremldata.bin", "metadata.json", "model.mil", "weights/weight.bin"})
        hub.removeFile(kokorotest::kRepo, std::string("ANE/KokoroNoise_v2.mlmodelc/") + rel);
    try {
        store().loadIfNeeded();
        FAIL() << "loaded without a noise stage";
    } catch (const DownloadError& e) {
        EXPECT_NE(std::string(e.what()).find("KokoroNoise_v2.mlmodelc"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(store().isLoaded());
    // Albert was available on the hub, yet it is not served either: a failed load keeps none of
    // the stages, nor the vocabulary.
    EXPECT_EQ(caught<RaveziVudError>([&] { store().model(RaveziVudStage::albert); }).name(), "KokoroAlbert.mlmodelc");
    EXPECT_EQ(caught<RaveziVudError>([&] { store().vocabulary(); }).name(), "vocab.json");
}

TEST_F(StoreTest, DamagedBundleIsPurgedAndDownloadedOnceMore) {
    serveAll();
    // A whole repository on disk means the first attempt needs no stage download, so any resolve
    // of the vocoder program comes from the recovery.
    testsupport::writeRaveziVudRepository(repoFolder());
    // A truncated program: the runtime refuses it as malformed.
    testsupport::writeFile(repoFolder() / "KokoroVocoder.mlmodelc" / "model.mil",
                           "program(1.0)\n[FlexibleShapeInformation = ]\n{ func main<ios17>(");
    store().loadIfNeeded();
    EXPECT_TRUE(store().isLoaded());
    EXPECT_TRUE(logs.contains("Deleting cache and re-downloading"));
    // One resolve is the re-download alone; the damaged copy was written straight to disk and
    // never asked for from the hub.
    EXPECT_EQ(resolveCount("KokoroVocoder.mlmodelc/model.mil"), 1u);
    EXPECT_NO_THROW(store().model(RaveziVudStage::vocoder));
}

TEST_F(StoreTest, BundleDamagedOnTheHubTooFailsAfterOneRecovery) {
    serveAll();
    // Replaces the good program after serveAll(), so the recovery fetches the same malformed file
    // again and the runtime's own error reaches the caller.
    hub.addFile(kokorotest::kRepo, "ANE/KokoroTail_v2.mlmodelc/model.mil",
                "program(1.0)\n[FlexibleShapeInformation = ]\n{ func main<ios17>(");
    EXPECT_THROW(store().loadIfNeeded(), ml::MLModelError);
    EXPECT_FALSE(store().isLoaded());
    // The first download and exactly one re-download, not a loop.
    EXPECT_EQ(resolveCount("KokoroTail_v2.mlmodelc/model.mil"), 2u);
}

// The voice pack is read after the stages are in place, so its failure is thrown to the caller but
// does not undo them. isLoaded() therefore speaks for the models, not for the default voice.
TEST_F(StoreTest, DefaultVoiceFailureLeavesTheModelsLoaded) {
    testsupport::writeRaveziVudRepository(repoFolder());
    testsupport::writeFile(repoFolder() / "af_heart.bin", "short");
    const auto e = caught<RaveziVudError>([&] { store().loadIfNeeded(); });
    EXPECT_EQ(e.kind(), RaveziVudError::Kind::invalidVoicePack);
    EXPECT_TRUE(store().isLoaded());
    EXPECT_NO_THROW(store().loadIfNeeded());  // returns at once, no retry of the pack
    // The rejected pack left no entry in the cache.
    EXPECT_EQ(store().cachedVoicePackCount(), 0u);
}

TEST_F(StoreTest, VoicePacksAreServedFromMemoryUnderTheirResolvedName) {
    // am_adam is on the hub but is not loaded with the models; only the default voice is.
    serveAll({}, {"am_adam"});
    store().loadIfNeeded();
    hub.clearRequests();
    const auto first = store().voicePack("af_heart");
    // Spellings that resolve to the same pack share its entry.
    EXPECT_EQ(store().voicePack("af_heart!"), first);
    EXPECT_EQ(store().voicePack("<af_heart>"), first);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(store().cachedVoicePackCount(), 1u);

    // The first use of a second voice adds its entry. The requests are cleared afterwards, so the
    // next lookup must be answered from memory.
    const auto adam = store().voicePack("am_adam");
    EXPECT_NE(adam, first);
    EXPECT_EQ(store().cachedVoicePackCount(), 2u);
    hub.clearRequests();
    EXPECT_EQ(store().voicePack("am_adam?"), adam);
    EXPECT_TRUE(hub.requests().empty());

    // Names no source has, or that resolve to nothing, add no entry.
    for (const std::string name : {"zz_one", "zz_two", "zz_three"})
        EXPECT_EQ(caught<RaveziVudError>([&] { store().voicePack(name); }).kind(), RaveziVudError::Kind::voiceNotFound);
    EXPECT_EQ(caught<RaveziVudError>([&] { store().voicePack("../.."); }).kind(), RaveziVudError::Kind::downloadFailed);
    EXPECT_EQ(store().cachedVoicePackCount(), 2u);
}

// The default English store refuses each foreign pipeline by its variant, before looking at any
// files.
TEST_F(StoreTest, PipelinesOfOtherVariantsAreRefused) {
    EXPECT_STREQ(caught<RaveziVudError>([&] { store().mandarinG2PPipeline(); }).what(),
                 "RaveziVud input processing failed: Mandarin G2P requested on a non-mandarin store");
    EXPECT_STREQ(caught<RaveziVudError>([&] { store().japaneseG2PPipeline(); }).what(),
                 "RaveziVud input processing failed: Japanese G2P requested on a non-japanese store");
    EXPECT_STREQ(caught<RaveziVudError>([&] { store().frenchG2PPipeline(); }).what(),
                 "RaveziVud input processing failed: French G2P requested on a non-french store");
    auto mandarin = newStore(RaveziVudVariant::mandarin);
    // With the right variant the request gets past that check and fails on the next condition:
    // this store was never loaded, so it has no repository folder.
    EXPECT_EQ(caught<RaveziVudError>([&] { mandarin->mandarinG2PPipeline(); }).name(), "Mandarin G2P (repo not initialized)");
}

TEST_F(StoreTest, SpanishLexiconIsRetriedOnlyAfter300Seconds) {
    auto t = std::chrono::system_clock::now();
    // The clock reads `t` by reference, so advancing `t` moves the store's time without waiting.
    store().setClock([&] { return t; });
    // A failed fetch yields the empty lexicon instead of an error, and works on a store that has
    // loaded no models.
    EXPECT_EQ(store().spanishLexicon(), RaveziVudLexicon::empty());  // 404 on the hub
    EXPECT_TRUE(logs.contains("Spanish lexicon unavailable (", kStore));
    EXPECT_EQ(hub.requestsMatching("es_lexicon_cache.json").size(), 1u);
    hub.addFile(kokorotest::kRepo, "es_lexicon_cache.json", R"({"lower": {"hola": ["ˈola"]}})");
    t += std::chrono::seconds(10);
    // Only 10 seconds after the failure the file is on the hub, but the store still answers empty
    // and sends no second request.
    EXPECT_EQ(store().spanishLexicon(), RaveziVudLexicon::empty());
    EXPECT_EQ(hub.requestsMatching("es_lexicon_cache.json").size(), 1u);
    // 10 + 291 = 301 seconds since the failure, just past the 300 second pause, so this call
    // fetches again and finds the one entry, "hola".
    t += std::chrono::seconds(291);
    EXPECT_EQ(store().spanishLexicon().lower().size(), 1u);
    EXPECT_TRUE(logs.contains("Loaded Spanish lexicon (1 exceptions)", kStore));
}
