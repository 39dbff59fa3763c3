/*
 * Tests how the LuxTTS model files get from the hub into the local cache and from there into a
 * model store. Each test prepares the cache folder, the fake hub or both through the shared
 * fixture, then calls the downloader or the store and judges the result by files on disk, recorded
 * requests, log entries and error kinds. The store must be loaded before its models can be used;
 * vocoders are loaded later, on first request.
 */
#include <gtest/gtest.h>

#include "tests/support/Caught.hpp"
#include "tests/zuruduve/TTS/LuxTts/LuxTtsFixture.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsError.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsResourceDownloader.hpp"

using namespace zuruduve;
using namespace luxttstest;

namespace {

TEST_F(LuxTtsTest, CompleteCacheMakesNoRequest) {
    testsupport::writeLuxTtsRepository(repoFolder());
    hubtest::ProgressLog progress;
    EXPECT_EQ(LuxTtsResourceDownloader::ensureModels(models, "gpu", progress.handler()), repoFolder());
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(progress.all().empty());
    EXPECT_TRUE(logs.contains("LuxTTS assets found in cache at " + repoFolder().string(), "LuxTtsResourceDownloader"));
}

// The hub serves the full repository while the local copy is damaged twice: first by a missing
// config.json, repaired through the downloader, then by a missing file inside a compiled model,
// repaired through the store's own load.
TEST_F(LuxTtsTest, MissingConfigOrInterruptedModelDownloads) {
    testsupport::serveLuxTtsRepository(hub);
    testsupport::writeLuxTtsRepository(repoFolder());
    fs::remove(repoFolder() / "config.json");
    LuxTtsResourceDownloader::ensureModels(models, "gpu");
    EXPECT_FALSE(hub.requests().empty());
    EXPECT_TRUE(fs::exists(repoFolder() / "config.json"));
    EXPECT_TRUE(logs.contains("Downloading LuxTTS CoreML assets (gpu/) from HuggingFace\u2026"));

    // A compiled model missing a file counts as absent and is completed.
    fs::remove(repoFolder() / "gpu/FmDecoder.mlmodelc/coremldata.bin");
    auto store = newStore();
    store->loadIfNeeded();
    EXPECT_TRUE(fs::exists(repoFolder() / "gpu/FmDecoder.mlmodelc/coremldata.bin"));
}

TEST_F(LuxTtsTest, StoreLoadsFromTheHubAndVocodersOnDemand) {
    testsupport::serveLuxTtsRepository(hub);
    auto store = newStore();
    // Before loadIfNeeded the accessors throw notInitialized and do not start a load themselves.
    EXPECT_EQ(testsupport::caught<LuxTtsError>([&] { store->textEncoder(); }).kind(), LuxTtsError::Kind::notInitialized);
    EXPECT_EQ(testsupport::caught<LuxTtsError>([&] { store->tokenizer(); }).kind(), LuxTtsError::Kind::notInitialized);
    EXPECT_EQ(testsupport::caught<LuxTtsError>([&] { store->vocoder(282); }).kind(), LuxTtsError::Kind::notInitialized);
    store->loadIfNeeded();
    // Loading one variant must not bring the folder of the other into the cache.
    EXPECT_FALSE(fs::exists(repoFolder() / "ane"));
    EXPECT_EQ(store->tokenizer().padId(), 0);
    store->fmDecoder();
    // With the log cleared, silence during the second load shows that nothing was loaded again.
    logs.clear();
    store->loadIfNeeded();
    EXPECT_TRUE(logs.entries().empty());

    // The requested length selects a vocoder large enough to hold it: 300 exceeds 282 and gets
    // Vocoder555, while exactly 282 below still fits Vocoder282.
    store->vocoder(300);
    EXPECT_TRUE(logs.contains("Loaded vocoder/Vocoder555.mlmodelc"));
    logs.clear();
    // The same request again logs nothing, because the loaded vocoder is reused.
    store->vocoder(300);
    EXPECT_TRUE(logs.entries().empty());
    store->vocoder(282);
    EXPECT_TRUE(logs.contains("Loaded vocoder/Vocoder282.mlmodelc"));

    store->unload();
    EXPECT_EQ(testsupport::caught<LuxTtsError>([&] { store->fmDecoder(); }).kind(), LuxTtsError::Kind::notInitialized);
    // Unloading drops the models, but the store still knows its repository directory.
    EXPECT_EQ(store->repoDirectory(), repoFolder());
}

TEST_F(LuxTtsTest, VariantNamesAndComputeUnits) {
    testsupport::writeLuxTtsRepository(repoFolder());
    // The folder name now differs from the usual one only in case. The variant name is used as
    // given for paths and log text, yet still selects the GPU compute units.
    fs::rename(repoFolder() / "gpu", repoFolder() / "GPU");
    LuxTtsModelStore upper(models, "GPU");
    EXPECT_EQ(upper.variantComputeUnits(), ml::MLComputeUnits::cpuAndGPU);
    // The folder is complete for "GPU", so nothing is fetched.
    upper.loadIfNeeded();
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(logs.contains("Loaded GPU/TextEncoder.mlmodelc"));

    EXPECT_EQ(LuxTtsModelStore(models, "ane").variantComputeUnits(), ml::MLComputeUnits::cpuAndNeuralEngine);
    // The vocoder stays on CPU and GPU even when the variant runs on the Neural Engine.
    EXPECT_EQ(LuxTtsModelStore(models, "ane").vocoderComputeUnits(), ml::MLComputeUnits::cpuAndGPU);
    // An explicit third argument overrides the units derived from the variant name.
    EXPECT_EQ(LuxTtsModelStore(models, "ane", ml::MLComputeUnits::cpuOnly).variantComputeUnits(),
              ml::MLComputeUnits::cpuOnly);

    // Names that contain a path separator, climb to a parent folder or are absolute are refused
    // before a request is made, and the error text includes the name.
    for (const std::string variant : {"../x", "/abs", "a\\b"}) {
        const auto e = testsupport::caught<LuxTtsError>([&] { newStore(variant)->loadIfNeeded(); });
        EXPECT_EQ(e.kind(), LuxTtsError::Kind::modelFileNotFound);
        EXPECT_NE(e.text().find(variant), std::string::npos);
    }
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(LuxTtsTest, LoadFailuresNameTheFile) {
    testsupport::writeLuxTtsRepository(repoFolder());
    fs::remove_all(repoFolder() / "gpu/FmDecoder.mlmodelc");
    fs::create_directories(repoFolder() / "gpu/FmDecoder.mlmodelc");
    // All the files of the bundle exist but hold junk, so the failure comes from loading the model
    // and not from an absent file.
    testsupport::writeFile(repoFolder() / "gpu/FmDecoder.mlmodelc/model.mil", "not a program");
    testsupport::writeFile(repoFolder() / "gpu/FmDecoder.mlmodelc/coremldata.bin", "x");
    testsupport::writeFile(repoFolder() / "gpu/FmDecoder.mlmodelc/weights/weight.bin", "x");
    auto store = newStore();
    const auto e = testsupport::caught<LuxTtsError>([&] { store->loadIfNeeded(); });
    EXPECT_EQ(e.kind(), LuxTtsError::Kind::corruptedModel);
    EXPECT_EQ(e.text(), "gpu/FmDecoder.mlmodelc");
    // The encoder stays in place after the failed decoder load.
    store->textEncoder();

    auto other = newStore();
    // Writing the repository again replaces the junk files, so the new store can load.
    testsupport::writeLuxTtsRepository(repoFolder());
    other->loadIfNeeded();
    // The folder is removed after loading. Since vocoders load on demand, the gap shows only at
    // the vocoder call, as modelFileNotFound with the path relative to the repository.
    fs::remove_all(repoFolder() / "vocoder/Vocoder555.mlmodelc");
    const auto missing = testsupport::caught<LuxTtsError>([&] { other->vocoder(555); });
    EXPECT_EQ(missing.kind(), LuxTtsError::Kind::modelFileNotFound);
    EXPECT_EQ(missing.text(), "vocoder/Vocoder555.mlmodelc");
}

}  // namespace
