// The multilingual bundle through the fake hub: completeness, download,
// auxiliary fetches and repair; and the manager end to end.
#include <gtest/gtest.h>

#include "tests/support/Caught.hpp"
#include "tests/support/ChatterboxTestModels.hpp"
#include "tests/support/FakeHub.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Shared/Download/AssetDownloader.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"
#include "zuruduve/TTS/Chatterbox/ChatterboxError.hpp"
#include "zuruduve/TTS/Chatterbox/ChatterboxManager.hpp"
#include "zuruduve/TTS/Chatterbox/ChatterboxModels.hpp"
#include "zuruduve/TTS/Chatterbox/Nano/ChatterboxNanoConstants.hpp"
#include "zuruduve/TTS/Chatterbox/Nano/ChatterboxNanoModels.hpp"
#include "zuruduve/TTS/Chatterbox/Nano/ChatterboxNanoTokenizer.hpp"

using namespace zuruduve;
using testsupport::caught;
using testsupport::ChatterboxTestModels;
namespace fs = std::filesystem;
namespace names = ModelNames::Chatterbox;

namespace {

// Runs the multilingual and Nano loaders, and then the manager, against a fake hub that
// `REGISTRY_URL` points at. A test seeds the repo folder or leaves it empty, damages the disk copy
// or the served copy, loads, and then judges the result by the hub's request log, the files on
// disk, the captured log lines or the error. Offline mode is static state shared by the whole
// process, so it is held by a guard whose destructor switches it back to false even when a test
// body throws. The manager tests also redirect `XDG_CACHE_HOME`, because the manager is given no
// folder of its own.
struct Offline {
    Offline() { ModelHub::setOfflineMode(true); }
    ~Offline() { ModelHub::setOfflineMode(false); }
};

struct HubFixture {
    testsupport::FakeHub hub;
    // Initialised from `hub.baseURL()`, so `hub` has to stay declared above it. Reverse
    // destruction then also drops the variable before the hub goes away.
    testsupport::ScopedEnvironment env{"REGISTRY_URL", hub.baseURL()};
    testsupport::TempDirectory root;
    ChatterboxTestModels::Options options;
    // Must equal the folder the loader derives from `root`. Tests write bundles here in advance,
    // and a different name would turn every seeded case into a plain download.
    fs::path repoDir = root / "chatterbox-multilingual";

    HubFixture() {
        // The prefill for "a" fills 11 positions and yields the first token. The decodes at
        // lengths 11 and 12 give the second and third, and the one at 13 gives the end.
        options.eosAt = 11 + 2;  // three tokens for the text "a"
        ChatterboxTestModels::serveBundle(hub, options);
    }
    // Passes the same reduced dimensions the served models were built with.
    std::shared_ptr<const ChatterboxModels> load() { return ChatterboxModels::load(root.path(), nullptr, options.dims); }
    // Counts file fetches only; listing requests go to `/api/models/` and do not match this
    // prefix.
    std::size_t gets(const std::string& path) { return hub.requestsMatching("/resolve/main/" + path).size(); }
};

}  // namespace

TEST(ChatterboxModels, CompleteBundleMakesNoRequest) {
    HubFixture f;
    ChatterboxTestModels::writeBundle(f.repoDir, f.options);
    testsupport::LogCapture logs;
    int progress = 0;
    // The progress callback is passed only to prove that it stays silent when nothing has to be
    // fetched.
    const auto m = ChatterboxModels::load(f.root.path(), [&](const DownloadProgress&) { ++progress; }, f.options.dims);
    EXPECT_TRUE(f.hub.requests().empty());
    EXPECT_EQ(progress, 0);
    EXPECT_EQ(m->repoDir, f.repoDir);
    EXPECT_EQ(m->voice.promptTokens.size(), 3u);
    EXPECT_TRUE(logs.contains("Chatterbox assets found in cache at " + f.repoDir.string(), "ChatterboxModels"));
}

TEST(ChatterboxModels, MissingTablesFileTakesTheDownloadStepThenOneGet) {
    HubFixture f;
    ChatterboxTestModels::writeBundle(f.repoDir, f.options);
    // A single absent auxiliary file is enough to make the bundle count as incomplete, although
    // all model folders are present.
    fs::remove(f.repoDir / names::tablesFile);
    testsupport::LogCapture logs;
    f.load();
    EXPECT_TRUE(logs.contains("Downloading Chatterbox Multilingual CoreML assets from HuggingFace\u2026"));
    EXPECT_FALSE(f.hub.requestsMatching("/api/models/").empty());  // the hub download ran
    // One GET shows that the download step and the auxiliary fetch do not both request the file.
    // The voice file is still on disk, so it is not requested.
    EXPECT_EQ(f.gets(names::tablesFile), 1u);
    EXPECT_EQ(f.gets(names::defaultVoiceFile), 0u);
}

TEST(ChatterboxModels, IncompleteStageFolderTakesTheDownloadStep) {
    HubFixture f;
    ChatterboxTestModels::writeBundle(f.repoDir, f.options);
    // The decode folder itself remains, so a check for the folder's existence alone would accept
    // this bundle. The completeness check has to look inside it.
    fs::remove(f.repoDir / names::decodeFile / "coremldata.bin");
    f.load();
    const std::string stub = (fs::path(names::decodeFile) / "coremldata.bin").string();
    EXPECT_EQ(f.gets(stub), 1u);
    EXPECT_TRUE(fs::exists(f.repoDir / names::decodeFile / "coremldata.bin"));
}

TEST(ChatterboxModels, TruncatedTablesAreFetchedAgainOnce) {
    HubFixture f;
    ChatterboxTestModels::writeBundle(f.repoDir, f.options);
    const std::string full = testsupport::readFile(f.repoDir / names::tablesFile);
    // The file still exists under its name, so the fault shows up only when the tables are parsed,
    // which leads into the repair path rather than the download step.
    testsupport::writeFile(f.repoDir / names::tablesFile, full.substr(0, 100));
    testsupport::LogCapture logs;
    const auto m = f.load();
    EXPECT_TRUE(logs.contains("Aux assets failed to load ("));
    // The repair replaces the auxiliary files as a set: the intact ones are fetched again too,
    // each exactly once.
    for (const auto& aux : names::auxFiles()) EXPECT_EQ(f.gets(aux), 1u) << aux;
    EXPECT_EQ(testsupport::readFile(f.repoDir / names::tablesFile), full);
    EXPECT_EQ(m->tables.textEmb.rows, 2454);
}

TEST(ChatterboxModels, OfflineRepairDeletesNothing) {
    HubFixture f;
    ChatterboxTestModels::writeBundle(f.repoDir, f.options);
    testsupport::writeFile(f.repoDir / names::tablesFile, "short");
    // Declared after the fixture, so online mode returns before the hub is torn down. It must be
    // in force before `load` runs.
    const Offline offline;
    testsupport::LogCapture logs;
    const auto e = caught<ChatterboxError>([&] { f.load(); });
    // The caller sees the original parse failure, not an error about the blocked fetch.
    EXPECT_EQ(e.kind(), ChatterboxError::Kind::malformedAsset);
    EXPECT_TRUE(logs.contains("Offline mode: aux assets failed to load and re-fetch blocked. "));
    // Deleting before noticing that the network is barred would leave the user with fewer files
    // than before, so even the damaged one must survive.
    for (const auto& aux : names::auxFiles()) EXPECT_TRUE(fs::exists(f.repoDir / aux)) << aux;
    EXPECT_TRUE(f.hub.requests().empty());
}

TEST(ChatterboxModels, MissingAuxFileOnTheHubIsA404) {
    HubFixture f;
    f.hub.removeFile(Repo(Repo::chatterbox).remotePath(), names::tablesFile);
    const auto e = caught<AssetDownloader::Error>([&] { f.load(); });
    // The description joins the repo's name and the path within it.
    EXPECT_EQ(e.description(), "chatterbox tables/tables.safetensors");
    EXPECT_EQ(e.statusCode(), 404);
    EXPECT_TRUE(fs::exists(f.repoDir / names::prefillFile / "coremldata.bin"));  // the download stays
}

TEST(ChatterboxManager, DownloadsOnFirstSynthesisAndSpeaksDeterministically) {
    HubFixture f;
    testsupport::TempDirectory cache;
    // Sends the manager's default cache location into a temporary directory, so the first
    // synthesis starts with nothing downloaded and the real user cache is untouched.
    testsupport::ScopedEnvironment xdg("XDG_CACHE_HOME", cache.path().string());
    testsupport::LogCapture logs;
    ChatterboxManager manager(f.options.dims);
    EXPECT_FALSE(manager.isLoaded());
    const auto a = manager.synthesize("a", "en", 0.5f, 0.8f, 2.0f, 0.05f, 1.0f, 7);
    EXPECT_TRUE(manager.isLoaded());
    EXPECT_TRUE(fs::exists(cache / "zuruduve/Models/chatterbox-multilingual" / names::tablesFile));
    EXPECT_EQ(a.sampleRate, 24000);
    // Each token gives 960 samples, which is 40 ms at 24,000 Hz. Three tokens make 2880 samples,
    // the 0.12 s in the log line below.
    EXPECT_EQ(a.samples.size(), 960u * 3);
    EXPECT_TRUE(logs.contains("Chatterbox Multilingual models ready", "ChatterboxManager"));
    EXPECT_TRUE(logs.contains("Synthesized 0.12s (3 tokens): prefill ", "ChatterboxManager"));
    // Taken after the first synthesis, so that an equal count later proves the second call reused
    // the loaded models.
    const std::size_t requests = f.hub.requests().size();
    // The last argument is the seed. With 7 in both calls the samples must match exactly, not just
    // closely.
    const auto b = manager.synthesize("a", "en", 0.5f, 0.8f, 2.0f, 0.05f, 1.0f, 7);
    EXPECT_EQ(a.samples, b.samples);
    EXPECT_EQ(f.hub.requests().size(), requests);
}

// ---- Nano bundle -----------------------------------------------------------

namespace {

namespace nano = ModelNames::ChatterboxNano;

// Nano counterpart of the fixture above, with the same dependence on member order. It only serves
// the bundle; the repo folder stays empty until a test writes to it or a load downloads.
struct NanoFixture {
    testsupport::FakeHub hub;
    testsupport::ScopedEnvironment env{"REGISTRY_URL", hub.baseURL()};
    testsupport::TempDirectory root;
    fs::path repoDir = root / "chatterbox-nano";
    // Starts from the real Nano dimensions and shrinks only the hidden size, so the embedding
    // tables stay small while their row counts remain the real ones.
    ChatterboxConstants::Dims dims = [] {
        auto d = ChatterboxNanoConstants::dims();
        d.hiddenSize = 4;
        return d;
    }();

    explicit NanoFixture(const ChatterboxTestModels::NanoOptions& o = {}) {
        ChatterboxTestModels::serveFiles(hub, Repo(Repo::chatterboxNano).remotePath(),
                                         ChatterboxTestModels::nanoBundleFiles(o));
    }
    std::shared_ptr<const ChatterboxNanoModels> load(ChatterboxNanoOutputCapacity c) {
        return ChatterboxNanoModels::load(root.path(), c, nullptr, dims);
    }
};

}  // namespace

TEST(ChatterboxNanoModels, StandardBundleIsIncompleteForExtended) {
    NanoFixture f;
    auto files = ChatterboxTestModels::nanoBundleFiles({});
    // Matches by prefix because a model is a folder, and the map holds one entry for each file
    // inside it.
    std::erase_if(files, [](const auto& e) {
        return e.first.starts_with(nano::flowFileExtended) || e.first.starts_with(nano::vocoderFileExtended);
    });
    ChatterboxTestModels::writeFiles(f.repoDir, files);
    const auto standard = f.load(ChatterboxNanoOutputCapacity::standard);
    EXPECT_TRUE(f.hub.requests().empty());
    EXPECT_EQ(standard->capacity, ChatterboxNanoOutputCapacity::standard);
    EXPECT_EQ(standard->tables.speechEmb.rows, 6563);
    // Opened after the standard load, so the download message can only come from the extended one.
    testsupport::LogCapture logs;
    const auto extended = f.load(ChatterboxNanoOutputCapacity::extended);
    EXPECT_TRUE(logs.contains("Downloading Chatterbox Nano CoreML assets from HuggingFace\u2026", "ChatterboxNanoModels"));
    EXPECT_FALSE(f.hub.requestsMatching(std::string(nano::flowFileExtended) + "/").empty());
    EXPECT_EQ(extended->capacity, ChatterboxNanoOutputCapacity::extended);
    // Both capacities share one folder; the larger one adds its models beside those already there.
    EXPECT_EQ(extended->repoDir, f.repoDir);
}

TEST(ChatterboxNanoModels, VoiceOfWrongFrameCountFailsAfterOneRepair) {
    // The capacity buckets pair two mel frames with each token, as in 500 and 1000. An odd count
    // such as 301 cannot fit that ratio for 150 tokens.
    NanoFixture f({4, 150, 301});
    // Disk and hub hold the same faulty voice, so the repair brings back an equally bad file and
    // the second failure has to reach the caller.
    ChatterboxTestModels::writeFiles(f.repoDir, ChatterboxTestModels::nanoBundleFiles({4, 150, 301}));
    const auto e = caught<ChatterboxError>([&] { f.load(ChatterboxNanoOutputCapacity::standard); });
    EXPECT_EQ(e.detail(), "voice dimensions mismatch");
    // The first attempt used the copy on disk, so the single GET is the repair. More would mean
    // that the loader keeps retrying.
    EXPECT_EQ(f.hub.requestsMatching("/resolve/main/" + std::string(nano::defaultVoiceFile)).size(), 1u);
}

TEST(ChatterboxNanoModels, TokenizerIsReadAndCheckedAgainstTheTextTable) {
    NanoFixture f;
    // A vocabulary id past the 50276 text rows fails the check, once more after the repair.
    f.hub.addFile(Repo(Repo::chatterboxNano).remotePath(), nano::vocabFile, R"({"a": 50276})");
    const auto e = caught<ChatterboxError>([&] { f.load(ChatterboxNanoOutputCapacity::standard); });
    EXPECT_EQ(e.detail(), "vocab id 50276 for 'a' outside 0..<50276");
    // Nothing was on disk here, so the first GET is the initial download and the second is the
    // repair.
    EXPECT_EQ(f.hub.requestsMatching("/resolve/main/" + std::string(nano::vocabFile)).size(), 2u);
    f.hub.addFile(Repo(Repo::chatterboxNano).remotePath(), nano::vocabFile, R"({"a": 7})");
    // Loads into the same folder without clearing it, which shows that an earlier rejected
    // vocabulary does not block recovery once the hub serves a good one.
    const auto m = f.load(ChatterboxNanoOutputCapacity::standard);
    EXPECT_EQ(m->tokenizer->encode("a"), (std::vector<std::int64_t>{7}));
}

TEST(ChatterboxNanoModels, MissingTablesOnTheHubNamesTheNanoFile) {
    NanoFixture f;
    f.hub.removeFile(Repo(Repo::chatterboxNano).remotePath(), nano::tablesFile);
    const auto e = caught<AssetDownloader::Error>([&] { f.load(ChatterboxNanoOutputCapacity::standard); });
    // The path inside the repo is the same as in the multilingual bundle, so only the repo name
    // tells the two failures apart.
    EXPECT_EQ(e.description(), "chatterbox-nano tables/tables.safetensors");
    EXPECT_EQ(e.statusCode(), 404);
}

TEST(ChatterboxManager, ProductionDimensionsSmoke) {
    // Production shapes end to end (30-layer caches of 2,097,152 halves,
    // 8194 logits, 500-token flow, 480,000-sample vocoder) on cheap models.
    testsupport::FakeHub hub;
    testsupport::ScopedEnvironment env{"REGISTRY_URL", hub.baseURL()};
    auto o = ChatterboxTestModels::productionCheap();
    // The sum is 42. Prefill gives the first token, the decode at 41 the second, and the decode at
    // 42 the end.
    o.eosAt = 34 + 5 + 2 + 1;  // "a": n = 5, L = 41; two tokens
    ChatterboxTestModels::serveBundle(hub, o);
    testsupport::TempDirectory cache;
    testsupport::ScopedEnvironment xdg("XDG_CACHE_HOME", cache.path().string());
    // Built without arguments, so the production dimensions apply.
    ChatterboxManager manager;
    const auto audio = manager.synthesize("a", "en", 0.5f, 0.8f, 2.0f, 0.05f, 1.0f, 1);
    // Asserted rather than expected, because the next line reads sample 1500, which lies in the
    // second token's range of 960 to 1919.
    ASSERT_EQ(audio.samples.size(), 960u * 2);
    EXPECT_NEAR(audio.samples[1500], 200.0f + 41, 0.5f);  // the token of the decode at cur_len 41
}
