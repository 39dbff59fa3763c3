// The CAM++ embedder on tiny models: input scaling, normalisation, cosine,
// the error texts, and its models folder: the short-circuit, force, the
// package form and the repair of a damaged bundle.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/ml/MLModelError.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/CampPlusTestModels.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/zuruduve/Download/HubFixture.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/Repo.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"
#include "zuruduve/Speaker/CampPlusEmbedder.hpp"
#include "zuruduve/Speaker/CampPlusModels.hpp"

using namespace zuruduve;
using testsupport::caught;
namespace fs = std::filesystem;

namespace {

// Keeps three folders apart: "staged" is what the test hub publishes, "local" is loaded directly
// without any download, and repoFolder is where the downloader keeps its copy.
struct CampPlusTest : hubtest::HubTest {
    void SetUp() override {
        HubTest::SetUp();
        // Moves the data home into the temporary folder, so the default models folder resolves to
        // repoFolder and the user's own data is not touched.
        env.set("XDG_DATA_HOME", (tmp / "data").string());
        repoFolder = tmp / "data" / "Zuruduve" / "Models" / "campplus";
    }
    // Publishes to the hub only; repoFolder stays as it is until a download runs.
    void serve(const testsupport::CampPlusModelSpec& spec = {}) {
        spec.write(tmp / "staged");
        publishFolder(remote, tmp / "staged");
    }
    CampPlusEmbedder embedder(const testsupport::CampPlusModelSpec& spec = {}) {
        spec.write(tmp / "local");
        return CampPlusEmbedder(CampPlusModels::load(tmp / "local"));
    }
    const std::string remote = Repo(Repo::campPlus).remotePath();
    fs::path repoFolder;
};

// Sums in double so that rounding over 192 squares stays well below the 1e-5 tolerances.
double norm(const std::vector<float>& v) {
    double s = 0;
    for (float x : v) s += static_cast<double>(x) * x;
    return std::sqrt(s);
}

}  // namespace

TEST_F(CampPlusTest, SamplesEnterScaledAndEmbeddingsComeOutUnitLength) {
    const auto e = embedder();
    // 0.5 enters as 16384, the reference element's value: equal halves.
    const auto half = e.embed(std::vector<float>(1600, 0.5f));
    ASSERT_EQ(half.size(), 192u);
    // Element 0 follows the input and element 1 is the fixed reference. Both are equal here, so
    // scaling (1, 1) to unit length gives 1/sqrt(2) for each.
    EXPECT_NEAR(half[0], std::sqrt(0.5), 1e-5);
    EXPECT_NEAR(half[1], std::sqrt(0.5), 1e-5);
    EXPECT_NEAR(norm(half), 1.0, 1e-5);
    const auto quarter = e.embed(std::vector<float>(3200, 0.25f));
    // 0.25 enters as 8192, half the reference. Normalising divides both elements by the same
    // length, so the ratio 0.5 survives it, and the longer input does not change it.
    EXPECT_NEAR(quarter[0] / quarter[1], 0.5, 1e-5);
    EXPECT_NEAR(CampPlusEmbedder::cosine(half, half), 1.0, 1e-5);
    // Before scaling the vectors are (1, 1) and (0.5, 1): the dot product 1.5 divided by the
    // lengths sqrt(2) and sqrt(1.25) gives about 0.949.
    EXPECT_NEAR(CampPlusEmbedder::cosine(half, quarter), (0.5 + 1.0) / std::sqrt(2.0) / std::sqrt(1.25), 1e-5);

    // An all-zero output stays all zero.
    testsupport::CampPlusModelSpec silent;
    // With a zero reference and silent input the output has length zero; dividing by that would
    // give NaN, which the exact comparison below would catch.
    silent.reference = 0;
    EXPECT_EQ(embedder(silent).embed(std::vector<float>(800, 0.0f)), std::vector<float>(192, 0.0f));
    EXPECT_EQ(caught<ASRError>([&] { e.embed(std::vector<float>{}); }).detail(), "CAM++ received empty audio");
}

TEST(CampPlusCosine, OverTheShorterLength) {
    // 1*4 + 2*5 = 14, with the third element ignored. The result is a plain dot product that is
    // not divided by the lengths, so it is a cosine only for vectors of unit length, such as those
    // embed() returns.
    EXPECT_FLOAT_EQ(CampPlusEmbedder::cosine({1, 2, 3}, {4, 5}), 14.0f);
    EXPECT_FLOAT_EQ(CampPlusEmbedder::cosine({}, {1, 2}), 0.0f);
    EXPECT_FLOAT_EQ(CampPlusEmbedder::cosine({0.6f, 0.8f}, {0.6f, 0.8f}), 1.0f);
}

TEST_F(CampPlusTest, MissingOutputsAndModelsHaveTheirTexts) {
    testsupport::CampPlusModelSpec noFeatures;
    // Renaming the output leaves a model that has one, but not under the name the embedder looks
    // up.
    noFeatures.featuresName = "fbank";
    EXPECT_EQ(caught<ASRError>([&] { embedder(noFeatures).embed(std::vector<float>(800, 0.1f)); }).detail(),
              "CAM++ preprocessor produced no `features`");
    testsupport::CampPlusModelSpec noEmbedding;
    noEmbedding.embeddingName = "vector";
    const auto e = caught<ASRError>([&] { embedder(noEmbedding).embed(std::vector<float>(800, 0.1f)); });
    EXPECT_EQ(e.detail(), "CAM++ produced no `embedding`");
    // detail() carries the bare message, while what() puts the error's general prefix in front.
    EXPECT_STREQ(e.what(), "ASR processing failed: CAM++ produced no `embedding`");
    fs::create_directories(tmp / "empty");
    // Both models are missing from the folder, and the preprocessor is the one reported.
    EXPECT_EQ(caught<ASRError>([&] { CampPlusModels::load(tmp / "empty"); }).detail(),
              "CAM++ model not found: CamPlusPreprocessor");
}

TEST_F(CampPlusTest, APresentFolderIsUsedWithoutNetworkAndForceFetchesAgain) {
    // The folder is filled by hand and nothing is published yet, so the calls up to serve() have
    // to manage with the local files.
    testsupport::CampPlusModelSpec{}.write(repoFolder);
    EXPECT_EQ(CampPlusModels::download(), repoFolder);
    EXPECT_TRUE(logs.contains("CAM++ models already present at: " + repoFolder.string(), "CampPlusModels"));
    EXPECT_TRUE(hub.requests().empty());
    const auto embedder = CampPlusEmbedder::load();
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(logs.contains("Loaded CAM++ speaker-embedding models", "CampPlusModels"));
    EXPECT_EQ(embedder.models().preprocessor.configuration().computeUnits, ml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(embedder.models().model.configuration().computeUnits, ml::MLComputeUnits::cpuAndGPU);

    serve();
    // A file the hub does not have: its disappearance shows that a forced download clears the old
    // folder instead of writing over it.
    testsupport::writeFile(repoFolder / "stale.txt", "old");
    EXPECT_EQ(CampPlusModels::download(true), repoFolder);
    EXPECT_FALSE(fs::exists(repoFolder / "stale.txt"));
    EXPECT_TRUE(CampPlusModels::modelsExist(repoFolder));
    EXPECT_FALSE(resolvedPaths().empty());
    EXPECT_TRUE(logs.contains("Downloading CAM++ models from HuggingFace...", "CampPlusModels"));
}

TEST_F(CampPlusTest, APackageOnlyModelLoadsWhileModelsExistIsFalse) {
    testsupport::CampPlusModelSpec spec;
    fs::create_directories(tmp / "pkg");
    spec.writePreprocessor(tmp / "pkg" / "CamPlusPreprocessor.mlmodelc");
    spec.writeModelPackage(tmp / "pkg" / "CamPlusPlus.mlpackage");
    // Has to be checked before load(), which adds the compiled folder. A package alone does not
    // count as present here although load() accepts it, so false does not mean that the folder is
    // unusable.
    EXPECT_FALSE(CampPlusModels::modelsExist(tmp / "pkg"));
    const CampPlusEmbedder e(CampPlusModels::load(tmp / "pkg"));
    const auto v = e.embed(std::vector<float>(1600, 0.5f));
    EXPECT_NEAR(v[0], std::sqrt(0.5), 1e-5);
    // Compiled once beside the package, and that is what the next load reads.
    EXPECT_TRUE(fs::exists(tmp / "pkg" / "CamPlusPlus.mlmodelc"));
    EXPECT_NO_THROW(CampPlusModels::load(tmp / "pkg"));
}

TEST_F(CampPlusTest, ADamagedBundleIsRepairedOnce) {
    serve();
    testsupport::CampPlusModelSpec{}.write(repoFolder);
    // The file is still there and only its content is bad, so the fault shows up when the model is
    // loaded, not when the folder is checked for presence.
    testsupport::writeFile(repoFolder / "CamPlusPlus.mlmodelc" / "model.mil", "not a program");
    const auto e = CampPlusEmbedder::load();
    // A correct embedding shows that the reloaded model came from the good copy on the hub.
    EXPECT_NEAR(e.embed(std::vector<float>(1600, 0.5f))[1], std::sqrt(0.5), 1e-5);
    EXPECT_TRUE(logs.contains("CAM++ models failed to load (", "CampPlusModels"));
    EXPECT_FALSE(resolvedPaths().empty());

    // Broken on the hub too: the second failure is thrown, no third fetch.
    hub.addFile(remote, "CamPlusPlus.mlmodelc/model.mil", "still not a program");
    // The repair above put a good file back, so the local copy has to be damaged again.
    testsupport::writeFile(repoFolder / "CamPlusPlus.mlmodelc" / "model.mil", "not a program");
    // Counted beforehand because the first repair has already made requests; only an increase
    // shows that this call fetched again before giving up.
    const auto before = hub.requestsMatching("/resolve/").size();
    EXPECT_EQ(caught<ml::MLModelError>([] { CampPlusModels::downloadAndLoad(); }).kind(),
              ml::MLModelError::Kind::malformedModel);
    EXPECT_GT(hub.requestsMatching("/resolve/").size(), before);

    // Offline: the damage is reported, nothing deleted.
    HFClient::setOfflineMode(true);
    EXPECT_THROW(CampPlusModels::downloadAndLoad(), ml::MLModelError);
    // Without the network nothing could replace deleted files, so even the intact preprocessor
    // beside the damaged model has to stay.
    EXPECT_TRUE(fs::exists(repoFolder / "CamPlusPreprocessor.mlmodelc"));
}

TEST_F(CampPlusTest, AnOperationTheRuntimeLacksIsNotRepaired) {
    // A working copy is on the hub, so a mistaken repair would succeed and hide the error that is
    // expected below.
    serve();
    testsupport::CampPlusModelSpec{}.write(repoFolder);
    testsupport::ModelWriter w;
    auto feats = w.input("feats", "fp32", {1, 4, 1});
    // The program is well formed but names an unknown operation, so it fails as
    // unsupportedOperation and not as malformedModel. The files are not damaged, and replacing
    // them is not the answer to this kind of error.
    w.output(w.op("no_such_op", {{"x", feats}}, "fp32", {1, 192}, "embedding"));
    w.write(repoFolder / "CamPlusPlus.mlmodelc");
    EXPECT_EQ(caught<ml::MLModelError>([] { CampPlusEmbedder::load(); }).kind(),
              ml::MLModelError::Kind::unsupportedOperation);
    EXPECT_TRUE(hub.requests().empty());
    // The folder must also survive the failure, so that neither a fetch nor a deletion follows
    // from an unsupported operation.
    EXPECT_TRUE(CampPlusModels::modelsExist(repoFolder));
}
