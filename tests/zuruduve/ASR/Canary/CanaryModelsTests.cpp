// The Canary model store: presence, loading order and compute units, package
// compilation, and fetching through the hub.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/ml/MLModelError.hpp"
#include "tests/support/CanaryTestModels.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TempDirectory.hpp"
#include "tests/zuruduve/Download/HubFixture.hpp"
#include "zuruduve/ASR/Canary/CanaryManager.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/Repo.hpp"

using namespace zuruduve;
using testsupport::CanaryModelWriter;
namespace fs = std::filesystem;

namespace {

// Directory iteration has no specified order, so the names are sorted to let two listings be
// compared with ==. The listing is not recursive: a change inside a model folder goes unnoticed,
// while a new file or folder beside the models shows up.
std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Runs a load that must throw an ASRError and returns its detail, so a test can compare the name
// of the model that was missed. The kind is checked with EXPECT, because ASSERT returns without a
// value and so cannot be used in a function that returns a string.
std::string notFound(const std::function<void()>& f) {
    const auto e = testsupport::caught<ASRError>(f);
    EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed);
    return e.detail();
}

}  // namespace

TEST(CanaryModelsTest, ComputeUnitsFollowThePrecision) {
    testsupport::TempDirectory dir;
    for (const auto precision : CanaryPrecision::allCases()) {
        // The folders are named after the precision and stay on disk after the loop, which is what
        // lets the int4 folder be asked for fp16 models at the end.
        const fs::path folder = dir / precision.rawValue();
        CanaryModelWriter().writeAll(folder, precision.rawValue());
        EXPECT_TRUE(CanaryModels::modelsExist(folder, precision));
        const auto models = CanaryModels::load(folder, precision);
        // Int8 keeps the encoder and decoder on the CPU, and the other precisions also allow the
        // Neural Engine. The preprocessor and projection units below do not depend on the
        // precision.
        const auto units = precision == CanaryPrecision::int8 ? ml::MLComputeUnits::cpuOnly
                                                              : ml::MLComputeUnits::cpuAndNeuralEngine;
        EXPECT_EQ(models.preprocessor.configuration().computeUnits, ml::MLComputeUnits::cpuOnly);
        EXPECT_EQ(models.encoder.configuration().computeUnits, units) << precision.rawValue();
        EXPECT_EQ(models.decoder.configuration().computeUnits, units);
        EXPECT_EQ(models.projection.configuration().computeUnits, ml::MLComputeUnits::cpuAndNeuralEngine);
        EXPECT_EQ(models.tokenizer.vocabulary().size(), 1024u);
    }
    // The int4 folder holds no fp16 encoder or decoder.
    EXPECT_FALSE(CanaryModels::modelsExist(dir / "int4", CanaryPrecision::fp16));
    // The fp16 file names carry no suffix, hence "Encoder" here against "EncoderInt4" elsewhere.
    // The preprocessor is present in the int4 folder, so the encoder is the first model to be
    // missed.
    EXPECT_EQ(notFound([&] { CanaryModels::load(dir / "int4", CanaryPrecision::fp16); }), "Canary model not found: Encoder");
}

TEST(CanaryModelsTest, ModelsLoadInOrderAndTheVocabularyLast) {
    testsupport::TempDirectory dir;
    testsupport::LogCapture logs;
    const fs::path folder = dir / "m";
    fs::create_directories(folder);
    // From here on one model is written between two loads, so the message moves on to the next
    // name in the loading order. Called without a precision, load looks for the Int4 files.
    EXPECT_EQ(notFound([&] { CanaryModels::load(folder); }), "Canary model not found: Preprocessor");
    CanaryModelWriter writer;
    writer.writePreprocessor(folder);
    EXPECT_EQ(notFound([&] { CanaryModels::load(folder); }), "Canary model not found: EncoderInt4");
    writer.writeEncoder(folder, "EncoderInt4");
    EXPECT_EQ(notFound([&] { CanaryModels::load(folder); }), "Canary model not found: DecoderInt4");
    writer.writeDecoder(folder, "DecoderInt4");
    EXPECT_EQ(notFound([&] { CanaryModels::load(folder); }), "Canary model not found: Projection");
    writer.writeProjection(folder);
    // All four models load before the missing vocabulary fails.
    EXPECT_FALSE(CanaryModels::modelsExist(folder, CanaryPrecision::int4));
    // An absent vocabulary surfaces as the file system's own error. The next step writes valid
    // JSON of the wrong shape, an array, and that is reported as an ASRError instead.
    EXPECT_THROW(CanaryModels::load(folder), fs::filesystem_error);
    testsupport::writeFile(folder / "vocab.json", "[1]");
    EXPECT_THROW(CanaryModels::load(folder), ASRError);
    testsupport::writeFile(folder / "vocab.json", CanaryModelWriter::vocabularyJson());
    EXPECT_NO_THROW(CanaryModels::load(folder));
    EXPECT_TRUE(logs.contains("Loaded Canary (encoder/decoder: int4)", "CanaryModels"));
}

TEST(CanaryModelsTest, APackagedEncoderIsCompiledAtEveryLoadWithoutACopy) {
    testsupport::TempDirectory dir;
    const fs::path folder = dir / "m";
    CanaryModelWriter writer;
    writer.chain(0, {77});
    writer.writeAll(folder);
    // The compiled encoder is swapped for a package. Presence counts compiled models, so
    // modelsExist turns false, yet load still accepts the folder and compiles the package itself.
    fs::remove_all(folder / "EncoderInt4.mlmodelc");
    writer.writeEncoderPackage(folder, "EncoderInt4");
    EXPECT_FALSE(CanaryModels::modelsExist(folder, CanaryPrecision::int4));
    // Taken after the swap and before the first load, so a compiled copy left beside the package
    // would change the listing. The second pass then has to start from the package again.
    const auto before = entries(folder);
    for (int k = 0; k < 2; ++k) {
        CanaryManager canary(CanaryModels::load(folder), {13});
        EXPECT_EQ(canary.transcribe(std::vector<float>(100, 0.0f)), "t77");
        EXPECT_EQ(entries(folder), before);
    }
}

// ---- Through the hub -----------------------------------------------------------------

struct CanaryHubTest : hubtest::HubTest {
    // The data directory is redirected into the test's temporary folder before the store is asked
    // for its path, so downloads stay out of the user's own models. The staged models are then
    // published under the repository's remote path, and the local target is left absent so that
    // the first download has to fetch.
    void SetUp() override {
        HubTest::SetUp();
        env.set("XDG_DATA_HOME", (tmp / "data").string());
        CanaryModelWriter writer;
        writer.chain(1, {500, 501});
        writer.writeAll(tmp / "staged");
        publishFolder(Repo(Repo::canary1bV2).remotePath(), tmp / "staged");
        folder = tmp / "data" / "Zuruduve" / "Models" / "canary-1b-v2";
    }
    // Where the store must place its files: the path is spelled out by hand here and compared with
    // repositoryDirectory() in the first test.
    fs::path folder;
};

TEST_F(CanaryHubTest, DownloadsLoadsAndTranscribes) {
    EXPECT_EQ(CanaryModels::repositoryDirectory(), folder);
    hubtest::ProgressLog progress;
    const auto canary = CanaryManager::load(CanaryPrecision::int4, progress.handler());
    EXPECT_TRUE(progress.monotone());
    EXPECT_FALSE(progress.all().empty());
    EXPECT_TRUE(CanaryModels::modelsExist(folder, CanaryPrecision::int4));
    EXPECT_TRUE(logs.contains("Downloading Canary models (int4) from HuggingFace...", "CanaryModels"));
    EXPECT_TRUE(logs.contains("Successfully downloaded Canary models", "CanaryModels"));
    EXPECT_EQ(canary.prompt(), (std::vector<std::int32_t>{16053, 7, 4, 16, 64, 64, 5, 9, 11, 13}));
    std::vector<float> audio(30000, 0.0f);
    audio[0] = 1.0f;
    EXPECT_EQ(canary.transcribe(audio), "t500 t501");

    // Present: no network.
    hub.clearRequests();
    // The request log was emptied just before, so an empty log afterwards speaks for this call
    // alone and not for the first download.
    EXPECT_EQ(CanaryModels::download(), folder);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(logs.contains("Canary models already present at: " + folder.string(), "CanaryModels"));
    // Forced: deleted and fetched again.
    testsupport::writeFile(folder / "stale.txt", "old");
    // The stray file is not among the published ones, so overwriting the models in place would
    // leave it behind. Its absence shows that the whole folder was removed first.
    EXPECT_EQ(CanaryModels::download(CanaryPrecision::int4, true), folder);
    EXPECT_FALSE(fs::exists(folder / "stale.txt"));
    EXPECT_FALSE(resolvedPaths().empty());
    EXPECT_TRUE(CanaryModels::modelsExist(folder, CanaryPrecision::int4));
}

TEST_F(CanaryHubTest, ADamagedModelFailsAtLoadAndStays) {
    CanaryModels::download();
    // The file keeps its name and loses its meaning. Presence does not look at the contents, so
    // downloadAndLoad skips the hub and the damage shows only when the model is loaded.
    testsupport::writeFile(folder / "DecoderInt4.mlmodelc" / "model.mil", "not a program");
    hub.clearRequests();
    EXPECT_TRUE(CanaryModels::modelsExist(folder, CanaryPrecision::int4));
    EXPECT_THROW(CanaryModels::downloadAndLoad(), ml::MLModelError);
    EXPECT_TRUE(hub.requests().empty());
    // A failed load neither deletes nor repairs the folder. A caller who wants a fresh copy has to
    // force the download.
    EXPECT_EQ(testsupport::readFile(folder / "DecoderInt4.mlmodelc" / "model.mil"), "not a program");
}

TEST_F(CanaryHubTest, APackageIsNotCountedPresent) {
    CanaryModels::download();
    fs::remove_all(folder / "EncoderInt4.mlmodelc");
    CanaryModelWriter().writeEncoderPackage(folder, "EncoderInt4");
    // The same folder is good enough for load and not for download: with only a package for the
    // encoder, the download below goes to the hub and brings the compiled folder back.
    EXPECT_NO_THROW(CanaryModels::load(folder));
    hub.clearRequests();
    CanaryModels::download();
    EXPECT_FALSE(resolvedPaths().empty());
    EXPECT_TRUE(fs::exists(folder / "EncoderInt4.mlmodelc" / "coremldata.bin"));
}
