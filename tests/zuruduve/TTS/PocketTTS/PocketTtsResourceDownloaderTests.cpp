// The language-pack download and its skip rules, the cache test, the
// single-file backfills, voice fetches and the two Mimi encoders, through
// the fake hub.
#include <gtest/gtest.h>

#include "platform/system/CancellationToken.hpp"
#include "tests/support/Caught.hpp"
#include "tests/zuruduve/TTS/PocketTTS/PocketTtsHubFixture.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Shared/Download/AssetDownloader.hpp"
#include "zuruduve/TTS/PocketTTS/Assets/PocketTtsResourceDownloader.hpp"
#include "zuruduve/TTS/PocketTTS/PocketTTSError.hpp"

using namespace pockettest;
using testsupport::caught;
using zuruduve::PocketTtsLanguage;
using zuruduve::PocketTtsModelPlacement;
using zuruduve::PocketTtsPrecision;
using zuruduve::PocketTtsResourceDownloader;
using zuruduve::PocketTTSError;

namespace {

// Checks what PocketTtsResourceDownloader leaves on disk and asks of the hub, from empty, complete
// and damaged starting folders. A test fills the hub, the local folder or both, calls one of the
// ensure functions, then compares files, request counts and log lines. Clearing the request list
// between calls separates a first download from a later cache hit. Failures fall into two groups:
// a missing small extra file is logged and the pack is still returned, while a missing required
// model or voice is thrown to the caller.
struct Downloader : PocketTtsHubTest {
    fs::path ensure(PocketTtsLanguage language = PocketTtsLanguage::english,
                    PocketTtsPrecision precision = PocketTtsPrecision::fp16,
                    PocketTtsModelPlacement placement = PocketTtsModelPlacement::gpu) {
        return PocketTtsResourceDownloader::ensureModels(language, base, precision, placement);
    }
    // A complete pack already on disk.
    void writeLocalPack(const std::string& language = "english", int layers = 6, bool bos = true) {
        PocketTtsModels::HubPack pack;
        pack.language = language;
        pack.layers = layers;
        // Passing false leaves out bos_before_voice.bin, the gap that the backfill tests need in a
        // pack that otherwise counts as complete.
        pack.constants.bosBeforeVoice = bos;
        // The pack is cached without the shared encoder, which ensureMimiEncoder fetches on its
        // own.
        pack.sharedEncoder = false;
        PocketTtsModels::writePackRepository(repoDir(), pack);
    }
};

}  // namespace

TEST_F(Downloader, DownloadsThePackByTheSkipRulesAndThenFindsItCached) {
    PocketTtsModels::servePack(hub, {});
    const fs::path root = ensure();
    EXPECT_EQ(root, languageRoot());
    expectEnglishPackFetchedBySkipRules();
    EXPECT_TRUE(fs::exists(root / "flow_decoder_fused.mlmodelc" / "model.mil"));
    EXPECT_FALSE(fs::exists(root / "verify.wav"));
    // The first call's requests are dropped, so the empty list below belongs to the cached call
    // alone.
    hub.clearRequests();
    EXPECT_EQ(ensure(), root);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(logs.contains("PocketTTS english (fp16) models found in cache"));
}

TEST_F(Downloader, SkipRuleTable) {
    // A compiled model is kept only if it is in this set, so the answers in the table hold for gpu
    // with fp16 and would change with another placement.
    const std::set<std::string> required = zuruduve::ModelNames::PocketTTS::requiredModels(
        PocketTtsPrecision::fp16, PocketTtsModelPlacement::gpu);
    struct Case {
        const char* path;
        bool skip;
    };
    // The pairs mark the borders of the rules: constants is skipped but constants_bin is kept, so
    // the folder name must match as a whole, and flowlm_step is kept while flowlm_stepv2 is not.
    // The pack encoder is skipped because it is not a required model; ensurePackMimiEncoder
    // fetches it when cloning needs it.
    for (const Case& c : {Case{"v2.1/english/verify.wav", true}, Case{"v2.1/english/.DS_Store", true},
                          Case{"v2.1/english/x.mlpackage", true}, Case{"v2.1/english/x.mlpackage/Data/m.bin", true},
                          Case{"v2.1/english/flowlm_stepv2.mlmodelc/model.mil", true},
                          Case{"v2.1/english/flowlm_step.mlmodelc/model.mil", false},
                          Case{"v2.1/english/constants/a.bin", true}, Case{"v2.1/english/constants_bin/a.bin", false},
                          Case{"v2.1/english/mimi_encoderv3.mlmodelc/model.mil", true},
                          Case{"v2.1/english/tokenizer.model", false}})
        EXPECT_EQ(PocketTtsResourceDownloader::shouldSkipAsset(c.path, required), c.skip) << c.path;
}

TEST_F(Downloader, AnIncompleteCompiledModelTakesTheDownloadPath) {
    writeLocalPack();
    // The model's folder stays in place, so a cache test that looked only for the folder would
    // wrongly report a hit.
    fs::remove(languageRoot() / "mimi_decoder.mlmodelc" / "coremldata.bin");
    PocketTtsModels::servePack(hub, {});
    ensure();
    EXPECT_GT(fetchesOf("v2.1/english/mimi_decoder.mlmodelc/coremldata.bin"), 0u);
    EXPECT_TRUE(fs::exists(languageRoot() / "mimi_decoder.mlmodelc" / "coremldata.bin"));
}

TEST_F(Downloader, CacheHitRemovesTheUnusedFlowVariantForEitherPrecision) {
    writeLocalPack();
    ensure(PocketTtsLanguage::english, PocketTtsPrecision::int8, PocketTtsModelPlacement::ane);
    EXPECT_FALSE(fs::exists(languageRoot() / "flowlm_step.mlmodelc"));
    EXPECT_TRUE(logs.contains("Removed unused PocketTTS variant on disk: flowlm_step.mlmodelc"));
    // Writes the pack again to bring back the variant just removed, so that the second call has
    // both to choose from.
    writeLocalPack();
    ensure(PocketTtsLanguage::english, PocketTtsPrecision::fp16, PocketTtsModelPlacement::gpu);
    EXPECT_FALSE(fs::exists(languageRoot() / "flowlm_stepv2.mlmodelc"));
    // Nothing was put on the hub, and neither call needed it: removing a variant must not make the
    // pack look incomplete.
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(Downloader, CacheHitsBackfillOnlyWhatTheirPackNeeds) {
    PocketTtsModels::HubPack pack24;
    pack24.language = "german_24l";
    pack24.layers = 24;
    pack24.projectionFiles = true;
    PocketTtsModels::servePack(hub, pack24);
    // Both packs are offered in full, so the request counts below show what the downloader chose
    // to fetch, not what was there to be had.
    PocketTtsModels::servePack(hub, {});
    writeLocalPack("english", 6, false);
    ensure();
    // A 6-layer pack needs only the BOS vector; the projection files are not asked for.
    EXPECT_EQ(resolveRequests(), 1u);
    EXPECT_EQ(fetchesOf("v2.1/english/constants_bin/bos_before_voice.bin"), 1u);
    EXPECT_EQ(fs::file_size(languageRoot() / "constants_bin" / "bos_before_voice.bin"), 4096u);

    hub.clearRequests();
    writeLocalPack("german_24l", 24, false);
    ensure(PocketTtsLanguage::german24L);
    // The three are the BOS vector, the speaker projection weight and the shared
    // encoder_recover_pinv.bin, which lies in the repository root and not in the language folder.
    EXPECT_EQ(resolveRequests(), 3u);
    EXPECT_EQ(fetchesOf("v2.1/german_24l/constants_bin/speaker_proj_weight.bin"), 1u);
    EXPECT_EQ(fetchesOf("encoder_recover_pinv.bin"), 1u);
    EXPECT_EQ(fs::file_size(repoDir() / "encoder_recover_pinv.bin"), 131072u);
    hub.clearRequests();
    ensure(PocketTtsLanguage::german24L);
    // The backfilled files now count as present, so a further hit asks for nothing.
    EXPECT_EQ(resolveRequests(), 0u);
}

TEST_F(Downloader, WrongSizedBackfillsAreRefusedUnwrittenAndAbsorbed) {
    writeLocalPack("english", 6, false);
    // One byte over the largest accepted size: 4096 to 4099 bytes pass, 4100 do not.
    hub.addFile(PocketTtsModels::repo, "v2.1/english/constants_bin/bos_before_voice.bin", std::string(4100, 'b'));
    // The pack is usable without the extra file, so the failed backfill is logged and the call
    // still returns the folder.
    EXPECT_EQ(ensure(), languageRoot());
    EXPECT_FALSE(fs::exists(languageRoot() / "constants_bin" / "bos_before_voice.bin"));
    EXPECT_TRUE(logs.contains("Failed to backfill bos_before_voice.bin for english: Download failed: bos_before_voice.bin has 4100 "
                              "bytes, expected 4096-4099"));
    writeLocalPack("german_24l", 24, true);
    // Four bytes under the exact size of 131072. The BOS vector is on disk this time, so it plays
    // no part in this half.
    hub.addFile(PocketTtsModels::repo, "encoder_recover_pinv.bin", std::string(131068, 'p'));
    ensure(PocketTtsLanguage::german24L);
    EXPECT_FALSE(fs::exists(repoDir() / "encoder_recover_pinv.bin"));
    EXPECT_TRUE(logs.contains("Failed to fetch encoder_recover_pinv.bin"));
}

TEST_F(Downloader, ABackfillBodyThatGoesOnIsCutOffPastTheSlack) {
    // Sent without a length: only the slack past the largest valid size
    // (4099 bytes and 1 MiB) is ever received.
    writeLocalPack("english", 6, false);
    // The body is 3145728 bytes, well past the limit of 4099 + 1048576 = 1052675, so the transfer
    // has to be cut off before its end.
    hub.addFile(PocketTtsModels::repo, "v2.1/english/constants_bin/bos_before_voice.bin", std::string(3 << 20, 'b'));
    // With no size announced, the downloader can't refuse up front and has to count the bytes as
    // they arrive.
    hub.addFault("bos_before_voice.bin", testsupport::FakeHub::Fault::withoutSize());
    EXPECT_EQ(ensure(), languageRoot());
    EXPECT_FALSE(fs::exists(languageRoot() / "constants_bin" / "bos_before_voice.bin"));
    EXPECT_TRUE(logs.contains("sent more than 1052675 bytes"));
}

TEST_F(Downloader, OfflineCacheHitMakesNoRequest) {
    writeLocalPack("german_24l", 24, false);
    // Set after the pack is written: the required models are all there, and only the backfills
    // would need the network. They fail without a request, and the folder is still returned.
    zuruduve::HFClient::setOfflineMode(true);
    EXPECT_EQ(ensure(PocketTtsLanguage::german24L), languageRoot("german_24l"));
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(logs.contains("Failed to backfill bos_before_voice.bin"));
}

TEST_F(Downloader, StatePlacementWithoutThePublishedModelEndsInItsLocalPath) {
    // The default pack has no pocket_state model, so the download runs but can't supply what this
    // placement requires.
    PocketTtsModels::servePack(hub, {});
    const auto e = caught<PocketTTSError>(
        [&] { ensure(PocketTtsLanguage::english, PocketTtsPrecision::fp16, PocketTtsModelPlacement::aneState); });
    EXPECT_EQ(e.kind(), PocketTTSError::Kind::modelNotFound);
    const std::string tail = (languageRoot() / "pocket_state.mlmodelc").string() + ".";
    // Guards the subtraction below, which would wrap around on a detail shorter than the tail.
    ASSERT_GE(e.detail().size(), tail.size());
    EXPECT_EQ(e.detail().substr(e.detail().size() - tail.size()), tail);
    // Searching backwards from position 0 can match only at the start, so this is a test for the
    // prefix.
    EXPECT_EQ(e.detail().rfind("pocket_state.mlmodelc is required for the `.aneState` placement", 0), 0u);
}

TEST_F(Downloader, VoicesAreFetchedByTheirSanitisedName) {
    fs::create_directories(languageRoot() / "constants_bin");
    hub.addFile(PocketTtsModels::repo, "v2.1/english/constants_bin/alba2.safetensors",
                PocketTtsModels::voiceFile(PocketTtsModels::Voice{}));
    writeLocalPack();
    // The hyphen is dropped, so alba-2 is looked up and stored as alba2.
    const auto voice = PocketTtsResourceDownloader::ensureVoice("alba-2", PocketTtsLanguage::english, languageRoot());
    EXPECT_TRUE(voice.cacheSnapshot);
    EXPECT_EQ(fetchesOf("v2.1/english/constants_bin/alba2.safetensors"), 1u);
    // Both spellings lead to the same file, so the count stays at 1.
    PocketTtsResourceDownloader::ensureVoice("alba2", PocketTtsLanguage::english, languageRoot());
    EXPECT_EQ(fetchesOf("v2.1/english/constants_bin/alba2.safetensors"), 1u);

    // Nothing is left of this name once its hyphens are dropped, so it is refused; the message
    // quotes the name as it was given.
    const auto bad = caught<PocketTTSError>(
        [&] { PocketTtsResourceDownloader::ensureVoice("--", PocketTtsLanguage::english, languageRoot()); });
    EXPECT_EQ(bad, PocketTTSError::processingFailed("Invalid voice name: --"));
    // A valid name that the hub doesn't have gives the download error with its 404, not a
    // PocketTTSError.
    const auto missing = caught<zuruduve::AssetDownloader::Error>(
        [&] { PocketTtsResourceDownloader::ensureVoice("nobody", PocketTtsLanguage::english, languageRoot()); });
    EXPECT_EQ(missing.description(), "nobody voice prompt (english)");
    EXPECT_EQ(missing.statusCode(), 404);
}

TEST_F(Downloader, AFetchedVoiceThatDoesNotLoadIsRemoved) {
    fs::create_directories(languageRoot() / "constants_bin");
    hub.addFile(PocketTtsModels::repo, "v2.1/english/constants_bin/broken.safetensors", "not safetensors");
    EXPECT_ANY_THROW(PocketTtsResourceDownloader::ensureVoice("broken", PocketTtsLanguage::english, languageRoot()));
    // If the bad file stayed, later calls would take it for a cached voice and never fetch a good
    // one.
    EXPECT_FALSE(fs::exists(languageRoot() / "constants_bin" / "broken.safetensors"));
}

TEST_F(Downloader, SharedEncoderByExistence) {
    PocketTtsModels::servePack(hub, {});
    const auto encoder = PocketTtsResourceDownloader::ensureMimiEncoder(base);
    EXPECT_EQ(encoder, repoDir() / "mimi_encoderv2.mlmodelc");
    EXPECT_TRUE(fs::exists(encoder / "model.mil"));
    // The second call must find the encoder on disk and return the same path without a request.
    hub.clearRequests();
    EXPECT_EQ(PocketTtsResourceDownloader::ensureMimiEncoder(base), encoder);
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(Downloader, PackEncoderStillIncompleteIsDownloadedRemovedDownloadedAndGivenUp) {
    const fs::path encoder = languageRoot("german") / "mimi_encoderv3.mlmodelc";
    testsupport::writeFile(encoder / "coremldata.bin", "x");
    // The leftover partial file marks the folder as incomplete even after the first download has
    // added model.mil next to the existing coremldata.bin.
    testsupport::writeFile(encoder / "weights" / "weight.bin.partial", "x");
    // The hub's copy lacks coremldata.bin, so it never completes.
    hub.addFile(PocketTtsModels::repo, "v2.1/german/mimi_encoderv3.mlmodelc/model.mil", "program");
    EXPECT_FALSE(PocketTtsResourceDownloader::ensurePackMimiEncoder(PocketTtsLanguage::german, base));
    // One fetch resumes into the damaged folder and one follows its removal. The removal also
    // takes the local coremldata.bin, which the hub can't replace, so the call gives up after the
    // second try.
    EXPECT_EQ(fetchesOf("v2.1/german/mimi_encoderv3.mlmodelc/model.mil"), 2u);
    EXPECT_TRUE(logs.contains("is corrupt after resume; clearing and re-downloading once..."));
    EXPECT_TRUE(logs.contains("Per-language Mimi encoder unavailable or incomplete for german"));

    // Now the hub's copy can be completed, and the earlier failure does not stop a new call from
    // succeeding.
    hub.addFile(PocketTtsModels::repo, "v2.1/german/mimi_encoderv3.mlmodelc/coremldata.bin", "c");
    EXPECT_EQ(PocketTtsResourceDownloader::ensurePackMimiEncoder(PocketTtsLanguage::german, base), encoder);

    platform::system::CancellationToken token;
    token.cancel();
    // The scope makes the cancelled token the current one for the call below. Cancellation has to
    // reach the caller as an exception and not be turned into the empty result that stands for an
    // unavailable encoder.
    platform::system::CancellationScope scope(token);
    EXPECT_THROW(PocketTtsResourceDownloader::ensurePackMimiEncoder(PocketTtsLanguage::italian, base),
                 zuruduve::CancellationError);
}
