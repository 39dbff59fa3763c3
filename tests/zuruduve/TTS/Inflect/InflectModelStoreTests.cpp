/*
 * Checks how Inflect model folders reach the disk and how the model store opens them, using a test
 * hub, a per-test models folder and captured logs. A test either serves a repository from the hub,
 * so that a download has to happen, or writes it straight into the variant folder, so that none
 * should. The downloader or store then runs, and the test reads back errors, log lines, files and
 * the hub's request list. The store has to be loaded before its encoder or synthesizers are asked
 * for, and unloading returns it to that first state.
 */
#include <gtest/gtest.h>

#include "tests/support/Caught.hpp"
#include "tests/zuruduve/TTS/Inflect/InflectFixture.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Shared/Download/HFClient.hpp"
#include "zuruduve/TTS/Inflect/InflectError.hpp"
#include "zuruduve/TTS/Inflect/InflectModelStore.hpp"
#include "zuruduve/TTS/Inflect/InflectResourceDownloader.hpp"

using namespace zuruduve;
using inflecttest::InflectTest;
namespace fs = std::filesystem;

namespace {

const char* kDownloader = "InflectResourceDownloader";
const char* kStore = "InflectModelStore";

}  // namespace

TEST_F(InflectTest, ModelsFetchedOnceThenFoundEvenOffline) {
    testsupport::serveInflectRepository(hub, InflectVariant::micro, {});
    const fs::path folder = InflectResourceDownloader::ensureModels(InflectVariant::micro, models);
    EXPECT_EQ(folder, variantFolder(InflectVariant::micro));
    EXPECT_TRUE(logs.contains("Downloading Inflect micro CoreML models from HuggingFace\u2026", kDownloader));
    for (const auto& name : ModelNames::Inflect::requiredModels()) EXPECT_TRUE(fs::exists(folder / name)) << name;
    // Hub paths carry the variant as a folder, so a path without "/micro/" would mean that files
    // of another variant were fetched too.
    for (const auto& p : resolvedPaths()) EXPECT_NE(p.find("/micro/"), std::string::npos) << p;

    // The count is taken before going offline. An equal count afterwards shows that the cached
    // folder was accepted without even an attempted request.
    const auto before = hub.requests().size();
    HFClient::setOfflineMode(true);
    EXPECT_EQ(InflectResourceDownloader::ensureModels(InflectVariant::micro, models), folder);
    EXPECT_EQ(hub.requests().size(), before);
    EXPECT_TRUE(logs.contains("Inflect micro models found in cache at " + folder.string(), kDownloader));
}

TEST_F(InflectTest, DefaultRootAndDownloadFailures) {
    testsupport::serveInflectRepository(hub, InflectVariant::nano, {});
    EXPECT_EQ(InflectResourceDownloader::ensureModels(InflectVariant::nano, std::nullopt),
              defaultRoot() / "inflect-v2-coreml" / "nano");
    // Only nano was downloaded above, so micro is not on disk, and offline mode leaves no way to
    // get it.
    HFClient::setOfflineMode(true);
    const auto e = testsupport::caught<InflectError>(
        [&] { InflectResourceDownloader::ensureModels(InflectVariant::micro, std::nullopt); });
    EXPECT_EQ(e.kind(), InflectError::Kind::downloadFailed);
    EXPECT_FALSE(e.text().empty());
}

TEST_F(InflectTest, AnInterruptedBundleIsCompleted) {
    testsupport::serveInflectRepository(hub, InflectVariant::micro, {});
    const fs::path folder = variantFolder(InflectVariant::micro);
    testsupport::writeInflectRepository(folder, InflectVariant::micro);
    const fs::path data = folder / ModelNames::Inflect::synthesizerFile(640) / "coremldata.bin";
    // The bundle's directory stays and only one file inside it goes. A check that looked just for
    // the directory would take the bundle as complete and leave it broken.
    fs::remove(data);
    InflectResourceDownloader::ensureModels(InflectVariant::micro, models);
    EXPECT_TRUE(fs::exists(data));
    EXPECT_FALSE(resolvedPaths().empty());
}

TEST_F(InflectTest, BucketsLoadLazilyOnceEach) {
    // The files are written to disk and the hub serves nothing, so the empty request list checked
    // further down shows that loading stayed local.
    testsupport::writeInflectRepository(variantFolder(InflectVariant::micro), InflectVariant::micro);
    InflectModelStore store(InflectVariant::micro, models, ml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(testsupport::caught<InflectError>([&] { store.encoder(); }).kind(), InflectError::Kind::notInitialized);
    EXPECT_EQ(testsupport::caught<InflectError>([&] { store.synthesizer(300); }).kind(),
              InflectError::Kind::notInitialized);

    store.loadIfNeeded();
    EXPECT_TRUE(logs.contains("Inflect micro encoder loaded from " + variantFolder(InflectVariant::micro).string(),
                              kStore));
    EXPECT_EQ(store.encoder().configuration().computeUnits, ml::MLComputeUnits::cpuOnly);
    struct Row {
        std::int64_t frames;
        int bucket;
    };
    // The smallest bucket that holds the frames is chosen: 256 still fits 256, while 257 moves up
    // to 384.
    for (const Row r : {Row{1, 256}, Row{256, 256}, Row{257, 384}, Row{1024, 1024}, Row{1025, 2048}, Row{2048, 2048}})
        EXPECT_EQ(store.synthesizer(r.frames).second, r.bucket) << r.frames;
    EXPECT_EQ(logCount("Inflect micro synthesizer bucket f384 loaded"), 1u);
    EXPECT_EQ(store.synthesizer(300).second, 384);
    EXPECT_EQ(logCount("Inflect micro synthesizer bucket f384 loaded"), 1u);
    // Both 1025 and 2048 frames land in this bucket, yet it is loaded once.
    EXPECT_EQ(logCount("synthesizer bucket f2048 loaded"), 1u);
    // One frame past the largest bucket. The whole error is compared, so it has to carry both the
    // request and the limit.
    const auto over = testsupport::caught<InflectError>([&] { store.synthesizer(2049); });
    EXPECT_EQ(over, InflectError::durationOverflow(2049, 2048));

    // Loaded: neither disk nor network is consulted again.
    fs::remove_all(variantFolder(InflectVariant::micro));
    store.loadIfNeeded();
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(store.synthesizer(1000).second, 1024);  // loaded before the folder went
    // 600 frames round up to the 640 bucket, which no earlier call asked for. It has to be read
    // from disk now, and the error names the file that is gone.
    EXPECT_EQ(testsupport::caught<InflectError>([&] { store.synthesizer(600); }),
              InflectError::modelFileNotFound("synthesizer_f640.mlmodelc"));

    store.unload();
    EXPECT_EQ(testsupport::caught<InflectError>([&] { store.encoder(); }).kind(), InflectError::Kind::notInitialized);
    // Unloading drops the models but keeps the folder that was found.
    EXPECT_EQ(store.repoDirectory(), variantFolder(InflectVariant::micro));
}

TEST_F(InflectTest, MissingAndDamagedModelsAreReportedByName) {
    const fs::path folder = variantFolder(InflectVariant::nano);
    testsupport::writeInflectRepository(folder, InflectVariant::nano);
    // A present but unloadable encoder: reported, not deleted, not fetched again.
    testsupport::writeFile(folder / ModelNames::Inflect::encoderFile / "model.mil", "not a program");
    InflectModelStore store(InflectVariant::nano, models, ml::MLComputeUnits::all);
    const auto corrupted = testsupport::caught<InflectError>([&] { store.loadIfNeeded(); });
    EXPECT_EQ(corrupted.kind(), InflectError::Kind::corruptedModel);
    EXPECT_EQ(corrupted.text(), "encoder.mlmodelc");
    EXPECT_FALSE(corrupted.underlying().empty());
    EXPECT_TRUE(fs::exists(folder / ModelNames::Inflect::encoderFile / "model.mil"));
    EXPECT_TRUE(hub.requests().empty());
    // The folder is recorded even though loading the encoder from it failed.
    EXPECT_EQ(store.repoDirectory(), folder);
    EXPECT_EQ(testsupport::caught<InflectError>([&] { store.encoder(); }).kind(), InflectError::Kind::notInitialized);
    // The folder is known, so buckets still load.
    EXPECT_EQ(store.synthesizer(10).second, 256);
}

TEST_F(InflectTest, AnEncoderTheHubLacksFailsTheDownload) {
    // Staging happens outside the models folder, so the store finds nothing in its cache and has
    // to turn to the hub.
    testsupport::TempDirectory staged;
    testsupport::writeInflectRepository(staged.path(), InflectVariant::micro);
    fs::remove_all(staged.path() / ModelNames::Inflect::encoderFile);
    testsupport::serveFolder(hub, "Vuzudarad/inflect-v2-coreml", staged.path(), "micro");
    InflectModelStore store(InflectVariant::micro, models, ml::MLComputeUnits::all);
    const auto e = testsupport::caught<InflectError>([&] { store.loadIfNeeded(); });
    EXPECT_EQ(e.kind(), InflectError::Kind::downloadFailed);
    // The message has to name the absent bundle, so that a failed download can be told apart from
    // a network fault.
    EXPECT_NE(e.text().find("encoder.mlmodelc"), std::string::npos) << e.what();
    EXPECT_EQ(testsupport::caught<InflectError>([&] { store.encoder(); }).kind(), InflectError::Kind::notInitialized);
}
