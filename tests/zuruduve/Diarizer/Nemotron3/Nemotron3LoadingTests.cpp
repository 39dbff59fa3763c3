/*
 * Exercises the two ways to load Nemotron3Models: loadFromHuggingFace against a test hub, and load
 * on a local folder. publish puts a model on the hub, fromHub loads it through the models folder,
 * and resolved counts file requests, so a test can tell a download from a cache hit. The cache
 * tests publish and load first, then alter files below repoDir and load again. The rest check
 * error texts, the compiling of a package, and that whole and streamed runs agree on downloaded
 * models.
 */
#include <gtest/gtest.h>

#include "tests/support/Caught.hpp"
#include "tests/support/PackageWriter.hpp"
#include "tests/support/SortformerModels.hpp"
#include "tests/zuruduve/Diarizer/Nemotron3/Nemotron3Fixture.hpp"
#include "tests/zuruduve/Download/HubFixture.hpp"
#include "zuruduve/Diarizer/Nemotron3/Nemotron3Diarizer.hpp"
#include "zuruduve/Diarizer/Nemotron3/Nemotron3Error.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"
#include "zuruduve/Shared/Download/HFClient.hpp"

using namespace zuruduve;
using testsupport::Nemotron3ModelWriter;
namespace fs = std::filesystem;

namespace {

// Paths below the repository root, which the cache keeps under repoDir(). A local load is instead
// given the folder that directly holds the model, without these subfolders.
constexpr const char* kFastPath = "monolithic/v2/Nemotron3Diarizer_fast.mlmodelc";
constexpr const char* kSplitPath = "split/Nemotron3Diarizer_s32_split.mlmodelc";

struct Nemotron3LoadingTest : hubtest::HubTest {
    fs::path repoDir() const { return models / "nemotron-3-diarization"; }
    void publish(const Nemotron3ModelWriter& writer = Nemotron3ModelWriter::fast(), const char* path = kFastPath) {
        testsupport::serveNemotron3Model(hub, writer, tmp / "published", path);
    }
    Nemotron3Models fromHub(const Nemotron3Config& config = Nemotron3Config::fast,
                            DownloadProgressHandler progress = nullptr) {
        return Nemotron3Models::loadFromHuggingFace(config, models, ml::MLComputeUnits::all, std::move(progress));
    }
    std::size_t resolved() const { return hub.requestsMatching("/resolve/").size(); }
    // `from` is an earlier result of resolved(), used as an index, so this relies on
    // resolvedPaths() listing the same requests with new ones at the end.
    std::vector<std::string> resolvedSince(std::size_t from) const {
        auto all = resolvedPaths();
        return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
    }
    // The 512 floats of the silence table serve as 512 audio samples here: (512 + 112) / 160 + 1 =
    // 4 frames. The models come by value so that they can be moved into the diarizer.
    static void expectRuns(const Nemotron3Config& config, Nemotron3Models m) {
        Nemotron3Diarizer d(config, std::move(m));
        EXPECT_EQ(d.processComplete(testsupport::nemotron3SilenceEmbedding()).frameCount, 4);
    }
};

}  // namespace

TEST_F(Nemotron3LoadingTest, DownloadsTheModelFolderAndTheSilenceTable) {
    publish();
    hubtest::ProgressLog progress;
    auto m = fromHub(Nemotron3Config::fast, progress.handler());
    EXPECT_TRUE(fs::exists(repoDir() / kFastPath / "model.mil"));
    EXPECT_TRUE(fs::exists(repoDir() / "learnable_sil_emb.bin"));
    EXPECT_FALSE(fs::exists(repoDir() / "pre_encode_proj_t.bin"));  // monolithic: never fetched
    EXPECT_EQ(testsupport::readFile(repoDir() / ".zuruduve-nemotron3-weights"), "ga-2026-09-23\n");
    EXPECT_FALSE(m.preEncodeProjection());
    EXPECT_EQ(m.silenceEmbedding(), testsupport::nemotron3SilenceEmbedding());
    EXPECT_FALSE(progress.all().empty());
    EXPECT_TRUE(progress.monotone());
    EXPECT_TRUE(logs.contains("Downloading monolithic/v2/Nemotron3Diarizer_fast.mlmodelc from "
                              "Vuzudarad/nemotron-3-diarization-coreml..."));
    EXPECT_TRUE(logs.contains("Loaded Nemotron 3 diarization model in "));
    expectRuns(Nemotron3Config::fast, std::move(m));

    // From the cache: nothing is fetched.
    const auto before = resolved();
    expectRuns(Nemotron3Config::fast, fromHub());
    EXPECT_EQ(resolved(), before);
}

// Each case starts from the complete cache that the load before it left. stray.txt is no part of
// the model, so its presence afterwards tells whether the folder was kept or replaced. Spaces and
// line ends after the label do not matter; a missing or different label does.
TEST_F(Nemotron3LoadingTest, WeightsMarkerDecidesWhetherTheCacheStays) {
    publish();
    fromHub();
    struct Case {
        std::optional<std::string> marker;
        bool kept;
        std::string logged;
    } cases[] = {
        {"ga-2026-09-23  \n\n", true, ""},
        {std::nullopt, false, "Cached Nemotron 3 models are from an earlier release; replacing with ga-2026-09-23."},
        {"ga-2025-01-01\n", false, "Cached Nemotron 3 models are from ga-2025-01-01; replacing with ga-2026-09-23."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.marker.value_or("(none)"));
        const fs::path marker = repoDir() / ".zuruduve-nemotron3-weights";
        testsupport::writeFile(repoDir() / "stray.txt", "x");
        if (c.marker)
            testsupport::writeFile(marker, *c.marker);
        else
            fs::remove(marker);
        // Cleared so that a message from the previous case cannot satisfy this one.
        logs.clear();
        const auto before = resolved();
        fromHub();
        EXPECT_EQ(fs::exists(repoDir() / "stray.txt"), c.kept);
        EXPECT_EQ(resolved() == before, c.kept);
        if (!c.logged.empty()) {
            EXPECT_TRUE(logs.contains(c.logged));
        }
        // This holds in the first case too, where the file had extra spaces and line ends: a load
        // that keeps the cache still leaves the marker in its plain form.
        EXPECT_EQ(testsupport::readFile(marker), "ga-2026-09-23\n");
    }
}

TEST_F(Nemotron3LoadingTest, OnlyMissingAssetsAreFetched) {
    publish(Nemotron3ModelWriter::fast32Split(), kSplitPath);
    const auto& split = nemotron3test::fastSplit();
    fromHub(split);
    EXPECT_TRUE(fs::exists(repoDir() / "pre_encode_proj_t.bin"));

    // With just this table gone, the cached model folder is used as it is: one request goes out
    // and the progress handler is not called.
    fs::remove(repoDir() / "learnable_sil_emb.bin");
    hubtest::ProgressLog progress;
    auto before = resolved();
    auto m = fromHub(split, progress.handler());
    EXPECT_EQ(resolvedSince(before),
              (std::vector<std::string>{"/Vuzudarad/nemotron-3-diarization-coreml/resolve/main/learnable_sil_emb.bin"}));
    EXPECT_TRUE(progress.all().empty());
    ASSERT_TRUE(m.preEncodeProjection());
    // The projection is a [1024, 512] table: 1024 * 512 = 524288 floats.
    EXPECT_EQ(m.preEncodeProjection()->size(), 524288u);

    fs::remove(repoDir() / "learnable_sil_emb.bin");
    fs::remove(repoDir() / "pre_encode_proj_t.bin");
    before = resolved();
    expectRuns(split, fromHub(split));
    EXPECT_EQ(resolvedSince(before).size(), 2u);
}

// 512 floats take 2048 bytes. 2052 bytes hold 513 floats and 0 bytes hold none, and both are
// refused. 2050 bytes still count as 512 floats, because the two bytes left over after 2050 / 4
// are dropped.
TEST_F(Nemotron3LoadingTest, SilenceTableSizes) {
    struct Case {
        std::size_t bytes;
        std::optional<std::string> error;
    } cases[] = {
        {2052, "Failed to load Nemotron 3 diarization model: learnable_sil_emb.bin has 513 floats, expected 512"},
        {2050, std::nullopt},
        {0, "Failed to load Nemotron 3 diarization model: learnable_sil_emb.bin has 0 floats, expected 512"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        testsupport::TempDirectory dir;
        Nemotron3ModelWriter::fast().write(dir.path(), Nemotron3Config::fast.modelFileName);
        auto bytes = testsupport::nemotron3TableBytes(testsupport::nemotron3SilenceEmbedding());
        bytes.resize(c.bytes, '\0');
        testsupport::writeFile(dir / "learnable_sil_emb.bin", bytes);
        if (!c.error) {
            const auto m = Nemotron3Models::load(Nemotron3Config::fast, dir.path());
            EXPECT_EQ(m.silenceEmbedding().size(), 512u);
            continue;
        }
        const auto e = testsupport::caught<Nemotron3Error>([&] { Nemotron3Models::load(Nemotron3Config::fast, dir.path()); });
        EXPECT_EQ(e.kind(), Nemotron3Error::Kind::modelLoadFailed);
        EXPECT_EQ(e.what(), *c.error);
    }

    // Through the hub the table is fetched once more, then the error stands.
    testsupport::serveNemotron3Model(hub, Nemotron3ModelWriter::fast(), tmp / "published", kFastPath);
    hub.addFile(testsupport::kNemotron3Repo, "learnable_sil_emb.bin", std::string(2052, '\0'));
    const auto e = testsupport::caught<Nemotron3Error>([&] { fromHub(); });
    EXPECT_NE(std::string(e.what()).find("has 513 floats, expected 512"), std::string::npos);
    std::size_t fetched = 0;
    for (const auto& p : resolvedPaths()) fetched += p.ends_with("learnable_sil_emb.bin");
    // One fetch for the empty cache and one retry. A higher count would mean that a table which
    // stays bad is downloaded over and over.
    EXPECT_EQ(fetched, 2u);
}

// The folders are filled step by step: nothing, then the model, then the model and its tables. The
// model is looked for before the tables, so the earlier parts have to be valid for a later check
// to be reached.
TEST_F(Nemotron3LoadingTest, LocalFolderErrors) {
    testsupport::TempDirectory empty;
    const auto e = testsupport::caught<Nemotron3Error>([&] { Nemotron3Models::load(Nemotron3Config::fast, empty.path()); });
    EXPECT_EQ(std::string(e.what()), "Failed to load Nemotron 3 diarization model: Neither Nemotron3Diarizer_fast.mlmodelc "
                                     "nor its .mlpackage found at " + empty.path().string());

    testsupport::TempDirectory noTable;
    Nemotron3ModelWriter::fast().write(noTable.path(), Nemotron3Config::fast.modelFileName);
    const auto e2 = testsupport::caught<Nemotron3Error>([&] { Nemotron3Models::load(Nemotron3Config::fast, noTable.path()); });
    EXPECT_EQ(std::string(e2.what()),
              "Failed to load Nemotron 3 diarization model: Missing learnable_sil_emb.bin in " + noTable.path().string());

    const auto& split = nemotron3test::fastSplit();
    testsupport::TempDirectory badProjection;
    Nemotron3ModelWriter::fast32Split().write(badProjection.path(), split.modelFileName);
    nemotron3test::writeTables(badProjection.path());
    // One byte less than 1024 * 512 * 4 = 2097152, put over the valid table that writeTables has
    // just written.
    testsupport::writeFile(badProjection / "pre_encode_proj_t.bin", std::string(2097151, '\0'));
    const auto e3 = testsupport::caught<Nemotron3Error>([&] { Nemotron3Models::load(split, badProjection.path()); });
    EXPECT_EQ(std::string(e3.what()), "Failed to load Nemotron 3 diarization model: Split-graph mode requires "
                                      "pre_encode_proj_t.bin ([1024,512] fp32) in " + badProjection.path().string());

    auto unsafe = Nemotron3Config::fast;
    // A name that climbs out of the folder is refused before the hub is asked. Request paths
    // contain a slash, so the empty match below means that no request was made.
    unsafe.modelFileName = "../escape.mlmodelc";
    EXPECT_THROW(Nemotron3Models::loadFromHuggingFace(unsafe, models), Nemotron3Error);
    EXPECT_TRUE(hub.requestsMatching("/").empty());
}

// Just the .mlpackage exists here, so load has to compile it. The model is a single relu from x to
// y of shape [1, 4]; it is loaded and never run, so it need not have the diarizer's inputs and
// outputs.
TEST_F(Nemotron3LoadingTest, APackageIsCompiled) {
    using namespace testsupport::spec;
    testsupport::TempDirectory dir;
    const auto x = tensorType(kFloat32, {1, 4});
    const auto fn = function({{"x", x}}, "CoreML7", block({op("relu", {{"x", "x"}}, {{"y", x}})}, {"y"}));
    const auto model = modelSpec(8, description({arrayFeature("x", kArrayFloat32, {1, 4})},
                                                {arrayFeature("y", kArrayFloat32, {1, 4})}),
                                 program({{"main", fn}}));
    testsupport::writePackage(dir / "Nemotron3Diarizer_fast.mlpackage", model);
    nemotron3test::writeTables(dir.path());
    const auto m = Nemotron3Models::load(Nemotron3Config::fast, dir.path());
    EXPECT_EQ(m.model().modelDescription().outputs.size(), 1u);
}

TEST_F(Nemotron3LoadingTest, InterruptedOrDamagedDownloadsAreFetchedAgain) {
    publish();
    fromHub();
    const fs::path folder = repoDir() / kFastPath;

    // An interrupted transfer: the weights only partly there beside coremldata.bin.
    const std::string weights = testsupport::readFile(folder / "weights" / "weight.bin");
    // The model folder and coremldata.bin stay in place, so a check that looked for those alone
    // would take this copy as complete.
    fs::remove(folder / "weights" / "weight.bin");
    testsupport::writeFile(folder / "weights" / "weight.bin.partial", weights.substr(0, 100));
    auto before = resolved();
    expectRuns(Nemotron3Config::fast, fromHub());
    EXPECT_GT(resolved(), before);

    // A program that does not parse: the folder is removed and fetched once more.
    testsupport::writeFile(folder / "model.mil", "garbage");
    logs.clear();
    before = resolved();
    expectRuns(Nemotron3Config::fast, fromHub());
    EXPECT_GT(resolved(), before);
    EXPECT_TRUE(logs.contains("downloading them once more"));

    // Offline, a damaged copy is reported and kept.
    testsupport::writeFile(folder / "model.mil", "garbage");
    HFClient::setOfflineMode(true);
    before = resolved();
    EXPECT_THROW(fromHub(), ml::MLModelError);
    // Offline there is nothing to replace the damaged files with, so they are neither requested
    // nor removed, and the caller gets the MLModelError from loading them.
    EXPECT_EQ(resolved(), before);
    EXPECT_EQ(testsupport::readFile(folder / "model.mil"), "garbage");
}

// One diarizer does both runs, so reset has to clear what processComplete left behind, or the
// streamed probabilities would differ. They are compared for exact equality, with the monolithic
// graph and with the split one.
TEST_F(Nemotron3LoadingTest, FromTheHubWholeAndStreamedAgree) {
    struct Case {
        Nemotron3Config config;
        Nemotron3ModelWriter writer;
        const char* path;
    } cases[] = {{Nemotron3Config::fast, Nemotron3ModelWriter::fast(), kFastPath},
                 {nemotron3test::fastSplit(), Nemotron3ModelWriter::fast32Split(), kSplitPath}};
    const auto audio = testsupport::sortformerTestAudio(16000 * 6 + 321, 8);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        publish(c.writer, c.path);
        Nemotron3Diarizer d(c.config, fromHub(c.config));
        const auto whole = d.processComplete(audio);
        d.reset();
        const auto pieces = nemotron3test::streamed(d, audio, 9);
        EXPECT_EQ(pieces, whole.probabilities);
        EXPECT_EQ(d.streamedFrameCount(), whole.frameCount);
        const auto a = Nemotron3Diarizer::segments(whole.probabilities, whole.frameCount, 8, 0.5f, 0.01f, 0.05f);
        // Two empty lists would also be equal, so the audio has to yield segments for the next
        // comparison to mean something.
        EXPECT_FALSE(a.empty());
        EXPECT_EQ(Nemotron3Diarizer::segments(pieces, d.streamedFrameCount(), 8, 0.5f, 0.01f, 0.05f), a);
    }
}
