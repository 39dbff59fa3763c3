// The model store on packs served by the fake hub: what each placement
// loads, the macOS gate, the encoder choice and the speaker projection.
#include <gtest/gtest.h>

#include "platform/system/PlatformVersion.hpp"
#include "tests/support/Caught.hpp"
#include "tests/zuruduve/TTS/PocketTTS/PocketTtsHubFixture.hpp"
#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsModelStore.hpp"
#include "zuruduve/TTS/PocketTTS/PocketTTSError.hpp"

using namespace pockettest;
using testsupport::caught;
using zuruduve::PocketTtsLanguage;
using zuruduve::PocketTtsModelPlacement;
using zuruduve::PocketTtsModelStore;
using zuruduve::PocketTtsPrecision;
using zuruduve::PocketTTSError;

namespace {

// Loads model stores from packs on the fake hub and checks, through log lines, accessors and error
// texts, which models each placement ends up with. A store is built without loading, loadIfNeeded
// downloads and loads the pack, and the Mimi encoder for cloning is loaded by a separate call.
// Stores in one test share the base folder, so a later one finds what an earlier one downloaded.
// The platform version provider is shared by the whole process, so TearDown clears it to keep a
// faked macOS version out of later tests.
struct Store : PocketTtsHubTest {
    void TearDown() override {
        platform::system::PlatformVersion::setProvider({});
        PocketTtsHubTest::TearDown();
    }
    PocketTtsModelStore store(PocketTtsModelPlacement placement, PocketTtsLanguage language = PocketTtsLanguage::english,
                              PocketTtsPrecision precision = PocketTtsPrecision::fp16) {
        return PocketTtsModelStore(language, base, precision, placement);
    }
    static std::string notLoaded(const std::function<void()>& f) { return caught<PocketTTSError>(f).detail(); }
};

}  // namespace

TEST_F(Store, EachPlacementLoadsItsOwnModels) {
    PocketTtsModels::HubPack pack;
    pack.pocketState = PocketTtsModels::StateModel{};
    PocketTtsModels::servePack(hub, pack);

    auto ane = store(PocketTtsModelPlacement::ane, PocketTtsLanguage::english, PocketTtsPrecision::int8);
    // Building the store fetches nothing, so there is no encoder on disk yet.
    EXPECT_FALSE(ane.isMimiEncoderAvailable());
    ane.loadIfNeeded();
    EXPECT_TRUE(logs.contains("Loaded flowlm_step_ane.mlmodelc (computeUnits=cpuAndNeuralEngine)"));
    EXPECT_TRUE(logs.contains("Loaded mimi_decoder.mlmodelc (computeUnits=cpuOnly)"));
    EXPECT_TRUE(ane.condStep().modelDescription().inputs.size() == ane.condPrefill().modelDescription().inputs.size());
    EXPECT_EQ(ane.condStepLayerKeys().cacheKeys.size(), 6u);
    // Accessors for models of another placement throw with a fixed text instead of handing back
    // something empty.
    EXPECT_EQ(notLoaded([&] { ane.stateModels(); }), "PocketTTS state models not loaded");
    // With the log emptied, silence from the second call shows that a loaded store returns without
    // loading again.
    logs.clear();
    ane.loadIfNeeded();
    EXPECT_TRUE(logs.entries().empty());

    auto state = store(PocketTtsModelPlacement::aneState);
    state.loadIfNeeded();
    EXPECT_TRUE(logs.contains(
        "Loaded pocket_state.mlmodelc (functions: prefill, generate; computeUnits=cpuAndNeuralEngine)"));
    // This placement runs prefill and generate as two functions of one model, so the separate step
    // models and their layer keys stay unset.
    EXPECT_FALSE(state.hasCondPrefill());
    EXPECT_EQ(notLoaded([&] { state.condStep(); }), "PocketTTS cond_step model not loaded");
    EXPECT_EQ(notLoaded([&] { state.flowLMStepLayerKeys(); }), "PocketTTS flowlm_step layer keys not discovered");
    EXPECT_EQ(state.stateModels().generate.configuration().functionName, "generate");
    EXPECT_EQ(state.mimiDecoderKeys().stateShapes.size(), 3u);
}

TEST_F(Store, TheStatePlacementIsRefusedOnMacOS14AfterTheDownload) {
    PocketTtsModels::HubPack pack;
    pack.pocketState = PocketTtsModels::StateModel{};
    PocketTtsModels::servePack(hub, pack);
    // Set before the store is used, so that the version check in loadIfNeeded sees 14.6.
    platform::system::PlatformVersion::setProvider([] { return platform::system::OperatingSystemVersion{"macOS", 14, 6, 0}; });
    auto s = store(PocketTtsModelPlacement::aneState);
    const std::string message = PocketTtsModelStore::aneStateRequiresMacOS15;
    EXPECT_EQ(notLoaded([&] { s.loadIfNeeded(); }), message);
    // The model is on disk although the load was refused, which shows that the version check comes
    // after the download.
    EXPECT_TRUE(fs::exists(languageRoot() / "pocket_state.mlmodelc"));
    // The refusal repeats with the same text: the files now on disk do not get the store past the
    // check.
    EXPECT_EQ(notLoaded([&] { s.loadIfNeeded(); }), message);
    EXPECT_FALSE(s.isLoaded());
}

TEST_F(Store, GermanClonesWithThePackEncoderOrWarnsWithoutProjection) {
    PocketTtsModels::HubPack pack;
    pack.language = "german";
    pack.packEncoder = true;
    PocketTtsModels::servePack(hub, pack);
    auto local = store(PocketTtsModelPlacement::gpu, PocketTtsLanguage::german);
    local.loadIfNeeded();
    local.loadMimiEncoderIfNeeded();
    EXPECT_TRUE(logs.contains("Loading pack-local Mimi encoder (german)..."));
    EXPECT_TRUE(local.isMimiEncoderAvailable());
    EXPECT_EQ(local.cloneVoice(std::vector<float>(48000, 0.5f)).promptLength, 25);
    // The pack's own encoder needs no projection, so the 6-layer warning must not appear here; the
    // log is not cleared, so this has to be checked before the second half brings it up.
    EXPECT_FALSE(logs.contains("6-layer"));

    fs::remove_all(languageRoot("german") / "mimi_encoderv3.mlmodelc");
    // Both copies have to go: with only the local folder removed, the store would fetch the
    // encoder again. Without coremldata.bin the hub's copy can't be completed, and the store falls
    // back to the shared encoder.
    hub.removeFile(PocketTtsModels::repo, "v2.1/german/mimi_encoderv3.mlmodelc/coremldata.bin");
    auto shared = store(PocketTtsModelPlacement::gpu, PocketTtsLanguage::german);
    shared.loadIfNeeded();
    shared.loadMimiEncoderIfNeeded();
    EXPECT_TRUE(logs.contains("Loading Mimi encoder for voice cloning..."));
    // Four bytes short of 131072. It is written after the encoder has loaded, so it is cloneVoice
    // that reads the file, and it reports the wrong size without throwing.
    testsupport::writeFile(repoDir() / "encoder_recover_pinv.bin", std::string(131068, '\0'));
    shared.cloneVoice(std::vector<float>(48000, 0.5f));
    EXPECT_TRUE(logs.contains(
        "PocketTTS projection file encoder_recover_pinv.bin has 131068 bytes, expected 131072; ignoring."));
    EXPECT_TRUE(logs.contains("PocketTTS live voice cloning for the german (6-layer) pack requires the pack-local "
                              "mimi_encoderv3.mlmodelc"));
}
