// Obtaining the chunked diarizer's models through the hub, from local
// bundles, and the default folder and configuration.
#include <gtest/gtest.h>

#include "tests/support/ChunkedDiarizerTestModels.hpp"
#include "tests/zuruduve/Diarizer/Chunked/ChunkedModelFixture.hpp"
#include "tests/zuruduve/Download/HubFixture.hpp"
#include "zuruduve/Diarizer/Core/DiarizerModels.hpp"
#include "zuruduve/Repo.hpp"

using namespace zuruduve;
namespace fs = std::filesystem;

namespace {

struct DiarizerModelsHubTest : hubtest::HubTest {};

}  // namespace

TEST_F(DiarizerModelsHubTest, DownloadLoadsFromTheRepositoryFolderBesideTheGivenOneAtThePinnedRevision) {
    testsupport::serveChunkedDiarizerModels(hub, {}, tmp / "staged");
    ml::MLModelConfiguration configuration;
    configuration.computeUnits = ml::MLComputeUnits::cpuOnly;
    configuration.allowLowPrecisionAccumulationOnGPU = false;
    hubtest::ProgressLog progress;
    // Only the parent of the given folder matters: the last component, my-diarizer, is replaced by
    // the repository's own folder name. That is why the files appear under speaker-diarization and
    // my-diarizer is never created.
    const auto loaded = DiarizerModels::download(models / "my-diarizer", configuration, progress.handler());
    EXPECT_TRUE(fs::exists(models / "speaker-diarization" / "pyannote_segmentation.mlmodelc" / "model.mil"));
    EXPECT_TRUE(fs::exists(models / "speaker-diarization" / "wespeaker_v2.mlmodelc" / "model.mil"));
    EXPECT_FALSE(fs::exists(models / "my-diarizer"));
    // Only the compute units count; the hub allows low precision itself.
    EXPECT_EQ(loaded.segmentationModel.configuration().computeUnits, ml::MLComputeUnits::cpuOnly);
    EXPECT_TRUE(loaded.embeddingModel.configuration().allowLowPrecisionAccumulationOnGPU);
    EXPECT_GT(loaded.compilationDuration, 0.0);
    EXPECT_FALSE(progress.all().empty());
    EXPECT_TRUE(progress.monotone());
    const auto resolved = resolvedPaths();
    ASSERT_FALSE(resolved.empty());
    // Each requested path must name the pinned revision, so that a later change in the repository
    // cannot alter which files are loaded.
    for (const auto& p : resolved) EXPECT_NE(p.find(Repo(Repo::diarizer).revision()), std::string::npos) << p;
    EXPECT_TRUE(logs.contains("Checking for diarizer models...", "DiarizerModels"));

    // Everything present and complete: no request at all.
    const auto before = hub.requests().size();
    // The request count was taken just before this call. It must not move, so finding the files
    // complete has to be decided from the disk alone.
    const auto again = DiarizerModels::downloadIfNeeded(models / "speaker-diarization");
    EXPECT_EQ(hub.requests().size(), before);
    // The first dimension is the number of masks one prediction can take, the second the length of
    // an embedding.
    EXPECT_EQ(again.embeddingModel.modelDescription().output("embedding")->multiArrayConstraint->shape,
              (std::vector<std::int64_t>{3, 256}));
    // other-name does not exist. Loading still succeeds because the folder is again resolved to
    // speaker-diarization beside it.
    const auto third = DiarizerModels::load(models / "other-name");
    EXPECT_EQ(hub.requests().size(), before);
    EXPECT_TRUE(third.segmentationModel.modelDescription().output("segments"));
}

TEST(DiarizerModels, LocalBundlesHonourTheWholeConfigurationAndStopAtTheFirstFailure) {
    const auto& folder = chunkedtest::tinyModelFolder();
    ml::MLModelConfiguration configuration;
    configuration.computeUnits = ml::MLComputeUnits::cpuAndGPU;
    // Loading from local bundles keeps this false, whereas the download test passes the same value
    // and gets true back.
    configuration.allowLowPrecisionAccumulationOnGPU = false;
    const auto loaded = DiarizerModels::load(folder / "pyannote_segmentation.mlmodelc",
                                             folder / "wespeaker_v2.mlmodelc", configuration);
    EXPECT_EQ(loaded.segmentationModel.configuration().computeUnits, ml::MLComputeUnits::cpuAndGPU);
    EXPECT_FALSE(loaded.embeddingModel.configuration().allowLowPrecisionAccumulationOnGPU);
    // Zero is allowed here, while the download test asks for more than zero.
    EXPECT_GE(loaded.compilationDuration, 0.0);
    // The segmentation path is the missing one and the embedding bundle is valid, so one good
    // model does not make up for the other: the loader's error reaches the caller.
    EXPECT_THROW(DiarizerModels::load(folder / "missing.mlmodelc", folder / "wespeaker_v2.mlmodelc"), ml::MLModelError);
}

TEST(DiarizerModels, DefaultConfigurationReadsCIAtEveryCall) {
    testsupport::ScopedEnvironment env;
    env.set("CI", "");
    EXPECT_EQ(DiarizerModels::defaultConfiguration().computeUnits, ml::MLComputeUnits::cpuAndNeuralEngine);
    env.set("CI", "true");
    EXPECT_EQ(DiarizerModels::defaultConfiguration().computeUnits, ml::MLComputeUnits::cpuAndNeuralEngine);
    // Passing nullopt removes the variable. Both values set above gave the same compute units, so
    // its presence decides and not its content. The changed answer within one process also shows
    // that the result is not cached.
    env.set("CI", std::nullopt);
    const auto config = DiarizerModels::defaultConfiguration();
    EXPECT_EQ(config.computeUnits, ml::MLComputeUnits::all);
    EXPECT_TRUE(config.allowLowPrecisionAccumulationOnGPU);
}

TEST(DiarizerModels, DefaultFolderIsTheRepositoryFolderUnderApplicationSupport) {
    // The data folder is set explicitly so that the expected path does not depend on the machine
    // running the test.
    testsupport::ScopedEnvironment env("XDG_DATA_HOME", "/data/home");
    // The last component already equals the repository folder's name, so resolving a model folder
    // beside the given one leads back to this same folder.
    EXPECT_EQ(DiarizerModels::defaultModelsDirectory(), fs::path("/data/home/Zuruduve/Models/speaker-diarization"));
    EXPECT_EQ(DiarizerModels::requiredModelNames(),
              (std::set<std::string>{"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}));
}
