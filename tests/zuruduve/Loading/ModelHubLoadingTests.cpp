/*
 * Runs model loading from a fake hub through the on-disk cache to a prediction, and fixes what
 * happens to the cache when a load fails. loadModels loads models by name itself, while
 * loadWithRecovery runs a load callback given by the caller. Damaged files lead to one purge, a
 * new download and a second attempt; cancellation, network trouble, unsupported operations and
 * errors that a download cannot mend leave the folder untouched. The tests tell these paths apart
 * by callback counts, the requests the hub received, the log and the bytes on disk. Offline mode,
 * pinned revisions and interrupted transfers are covered too.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include "platform/ml/MLModel.hpp"
#include "platform/net/HttpStatusError.hpp"
#include "platform/net/UrlError.hpp"
#include "platform/system/CancellationToken.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/zuruduve/Download/HubFixture.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"
#include "zuruduve/Shared/Download/ModelCache.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"
#include "zuruduve/Shared/Download/ModelRegistry.hpp"
#include "zuruduve/Shared/Download/RetryPolicy.hpp"
#include "zuruduve/Shared/MLModelExtensions.hpp"
#include "zuruduve/Shared/ZeroCopyFeatureProvider.hpp"

using namespace zuruduve;
using hubtest::HubTest;
using hubtest::ProgressLog;
using testsupport::FakeHub;
using testsupport::caught;
using testsupport::readFile;
using testsupport::writeFile;
namespace fs = std::filesystem;

namespace {

const std::string kVadRepo = "Vuzudarad/silero-vad-coreml";
const std::string kVadModel = ModelNames::VAD::sileroVadFile;
const std::string kExtraModel = "Extra.mlmodelc";

// y = W x + b with W[i][k] = i + k / 10, b[i] = i; weights go to weight.bin.
testsupport::ModelWriter tinyLinear(const std::string& op = "linear") {
    testsupport::ModelWriter w;
    auto x = w.input("x", "fp32", {1, 4});
    std::vector<float> weights;
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 4; ++k) weights.push_back(static_cast<float>(i) + static_cast<float>(k) / 10.0f);
    auto W = w.constant("w", "fp32", {3, 4}, weights);
    auto b = w.constant("b", "fp32", {3}, {0, 1, 2});
    auto y = w.op(op, {{"x", x}, {"weight", W}, {"bias", b}}, "fp32", {1, 3}, "y");
    w.output(y);
    return w;
}

// Publishes small models on the fake hub and inspects the folder they are cached in. Tests publish
// first and then load; a damaged cache is made by overwriting weightFile() after a successful
// load.
struct LoadingTest : HubTest {
    void SetUp() override {
        HubTest::SetUp();
        // Depends on the models path from the base fixture, so it can only be set after the base
        // SetUp has run.
        folder = models / Repo(Repo::vad).folderName();
    }

    // Writes a compiled model with the writer and puts every file of it on the hub.
    void publishModel(const std::string& name, const testsupport::ModelWriter& writer) {
        // Staged outside the cache folder, so publishing a model does not make it look already
        // downloaded.
        const fs::path staged = tmp / "staged" / name;
        writer.write(staged);
        for (const auto& entry : fs::recursive_directory_iterator(staged)) {
            if (!entry.is_regular_file()) continue;
            // Adds up over every publish in a test. The size diagnosis reports this number of
            // files, so the test that checks it publishes one model once.
            ++publishedFiles;
            // The hub path is the model name followed by the path inside the model with forward
            // slashes, for example the model name and then "/weights/weight.bin".
            hub.addFile(kVadRepo, name + "/" + fs::relative(entry.path(), staged).generic_string(),
                        readFile(entry.path()));
        }
    }
    void publishVad(const std::string& op = "linear") { publishModel(kVadModel, tinyLinear(op)); }

    // A load callback that loads the VAD model from the repository folder.
    ml::MLModel loadVad() const { return ml::MLModel::load(folder / kVadModel); }

    fs::path weightFile() const { return folder / kVadModel / "weights" / "weight.bin"; }
    // Counts file fetches and leaves listing requests out, so a test can allow a look at the
    // published sizes and still rule out a download.
    std::size_t fileRequests() const { return hub.requestsMatching("/resolve/").size(); }

    static std::vector<float> predict(const ml::MLModel& model) {
        ml::MLMultiArray x({1, 4}, ml::MLMultiArrayDataType::Float32);
        // Sets x to (1, 2, 3, 4), the input that expected() assumes.
        for (int k = 0; k < 4; ++k) x.setValue(k, k + 1);
        // The way engines call: zero-copy inputs through compatPrediction.
        auto out = compatPrediction(model, ZeroCopyFeatureProvider({{"x", x}}));
        return out.multiArray("y")->toFloats();
    }
    // The expected output for x = (1, 2, 3, 4).
    static std::vector<float> expected() {
        std::vector<float> y;
        for (int i = 0; i < 3; ++i) {
            double acc = i;
            // Each row sums to i + 10 * i + 2, as the k / 10 parts contribute 0.2 + 0.6 + 1.2 = 2.
            // The outputs are therefore 2, 13 and 24, distinct enough to reveal swapped rows or a
            // missing bias.
            for (int k = 0; k < 4; ++k) acc += (i + k / 10.0) * (k + 1);
            y.push_back(static_cast<float>(acc));
        }
        return y;
    }

    fs::path folder;
    int publishedFiles = 0;
};

TEST_F(LoadingTest, HubToCacheToLoadedModelToPrediction) {
    publishVad();
    ProgressLog progress;
    // Starts with an empty cache, so this one call goes through listing, downloading, compiling
    // and loading.
    auto loaded = ModelHub::loadModels(Repo::vad, {kVadModel}, models, ml::MLComputeUnits::cpuOnly, std::nullopt,
                                       DownloadConfig::defaultConfig(), progress.handler());
    ASSERT_EQ(loaded.count(kVadModel), 1u);
    EXPECT_EQ(loaded.at(kVadModel).configuration().computeUnits, ml::MLComputeUnits::cpuOnly);
    EXPECT_TRUE(loaded.at(kVadModel).configuration().allowLowPrecisionAccumulationOnGPU);
    const auto y = predict(loaded.at(kVadModel));
    const auto want = expected();
    ASSERT_EQ(y.size(), want.size());
    for (std::size_t i = 0; i < y.size(); ++i) EXPECT_NEAR(y[i], want[i], 1e-4) << i;

    EXPECT_TRUE(fs::exists(weightFile()));
    EXPECT_TRUE(logs.contains("Models not found in cache at " + folder.string()));
    EXPECT_TRUE(logs.contains("Compiled model " + kVadModel + " in "));
    auto reports = progress.all();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front().phase.kind, DownloadPhase::Kind::listing);
    // An empty model name at 1.0 marks the end of the whole run, not of a particular model.
    EXPECT_EQ(reports.back(), (DownloadProgress{1.0, DownloadPhase::compiling("")}));
    EXPECT_TRUE(progress.monotone());

    // A second call finds everything and asks the hub for nothing.
    hub.clearRequests();
    // Cleared together with the requests, so the message looked for below can only come from the
    // second call.
    logs.clear();
    auto again = ModelHub::loadModels(Repo::vad, {kVadModel}, models);
    // The reloaded model has to give the same values to the last bit, so there is no tolerance
    // here.
    EXPECT_EQ(predict(again.at(kVadModel)), y);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(logs.contains("Found " + Repo(Repo::vad).folderName() + " locally, no download needed"));
}

TEST_F(LoadingTest, LoadModelsReportsTheCompilingHalfPerModel) {
    publishVad();
    publishModel(kExtraModel, tinyLinear());
    ModelHub::loadModels(Repo::vad, {kVadModel, kExtraModel}, models);  // fills the cache
    ProgressLog progress;
    auto loaded = ModelHub::loadModels(Repo::vad, {kVadModel, kExtraModel}, models, ml::MLComputeUnits::all,
                                       std::nullopt, DownloadConfig::defaultConfig(), progress.handler());
    EXPECT_EQ(loaded.size(), 2u);
    // Downloading accounts for the first half of the range and compiling for the second, shared
    // equally between the models. With two models each is worth 0.25: the first starts at 0.5, the
    // second at 0.75, and 1.0 closes the run. As the cache is full, the download half is reported
    // at once with no files.
    const std::vector<DownloadProgress> want{{0.5, DownloadPhase::downloading(0, 0)},
                                             {0.5, DownloadPhase::compiling(kVadModel)},
                                             {0.75, DownloadPhase::compiling(kExtraModel)},
                                             {1.0, DownloadPhase::compiling("")}};
    EXPECT_EQ(progress.all(), want);
}

TEST_F(LoadingTest, MissingModelDownloadsAndLoadsThroughTheCallback) {
    publishVad();
    int calls = 0;
    auto model = ModelHub::loadWithRecovery(Repo::vad, models, {kVadModel}, [&] {
        ++calls;
        return loadVad();
    });
    // The download comes before the first attempt, so an empty cache does not cost a failed load.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(predict(model).size(), 3u);
    EXPECT_TRUE(logs.contains("Models missing or incomplete in cache at " + folder.string() + ": [\"" + kVadModel +
                              "\"]"));
}

// A weight file cut short or overwritten: the first load fails on it, the
// folder is deleted, fetched again and the second load succeeds.
TEST_F(LoadingTest, CorruptedWeightFileIsPurgedRedownloadedAndLoads) {
    // The two kinds of damage differ in what can be seen from outside: cutting the file to 40
    // bytes changes its size, while overwriting it keeps the size and is noticed only when the
    // model is loaded.
    for (const bool truncate : {true, false}) {
        SCOPED_TRACE(truncate ? "truncated" : "overwritten");
        publishVad();
        // Fills the cache with a working copy whose weights serve as the reference below.
        ModelHub::loadWithRecovery(Repo::vad, models, {kVadModel}, [&] { return loadVad(); });
        const std::string good = readFile(weightFile());
        writeFile(weightFile(), truncate ? good.substr(0, 40) : std::string(good.size(), '\x7f'));
        logs.clear();
        hub.clearRequests();

        int calls = 0;
        ProgressLog progress;
        auto model = ModelHub::loadWithRecovery(Repo::vad, models, {kVadModel}, std::nullopt,
                                                DownloadConfig::defaultConfig(), progress.handler(), [&] {
                                                    ++calls;
                                                    return loadVad();
                                                });
        // One failed attempt on the damaged file and one on the fresh copy.
        EXPECT_EQ(calls, 2);
        EXPECT_EQ(readFile(weightFile()), good);
        EXPECT_EQ(predict(model).size(), 3u);
        EXPECT_TRUE(logs.contains("First load failed: Malformed model"));
        EXPECT_TRUE(logs.contains("Deleting cache and re-downloading\u2026"));
        EXPECT_TRUE(logs.contains("Successfully deleted corrupted cache at " + folder.string()));
        EXPECT_GE(fileRequests(), 1u);
        // Progress must not jump back when the recovery starts a second download.
        EXPECT_TRUE(progress.monotone());
        // Empties the cache so that the next kind of damage starts from a fresh download too.
        fs::remove_all(models);
    }
}

TEST_F(LoadingTest, LoadModelsRecoversFromACorruptedCacheWithMonotoneProgress) {
    publishVad();
    ModelHub::loadModels(Repo::vad, {kVadModel}, models);
    const std::string good = readFile(weightFile());
    // Ten bytes are too few to load from, so this first attempt fails and the recovery runs inside
    // the same call.
    writeFile(weightFile(), good.substr(0, 10));
    ProgressLog progress;
    auto loaded = ModelHub::loadModels(Repo::vad, {kVadModel}, models, ml::MLComputeUnits::all, std::nullopt,
                                       DownloadConfig::defaultConfig(), progress.handler());
    EXPECT_EQ(predict(loaded.at(kVadModel)), expected());
    EXPECT_EQ(readFile(weightFile()), good);
    EXPECT_TRUE(progress.monotone());
    EXPECT_EQ(progress.all().back(), (DownloadProgress{1.0, DownloadPhase::compiling("")}));
}

// Failures another download cannot mend: the cache stays as it is, the
// error reaches the caller unchanged, the callback runs once.
TEST_F(LoadingTest, FailuresThatKeepTheCache) {
    // One failure thrown from the load callback, together with the log line that shows how it was
    // classified.
    struct Case {
        const char* name;
        std::function<void()> fail;
        const char* logLine;
    };
    // Three classes are covered: cancellation, transient network errors and errors that a new
    // download cannot fix. A stalled transfer counts as transient like a timeout, whereas a 404
    // does not. For file system errors the code matters, and for a missing file also the path:
    // outside the repository folder it says nothing about the cache.
    const std::vector<Case> cases{
        {"cancellation", [] { throw CancellationError(); }, "Load cancelled; preserving model cache. "},
        {"transient", [] { throw platform::net::UrlError(platform::net::UrlError::Code::timedOut); },
         "Load failed with transient network error; preserving model cache for resume. "},
        {"stalled", [] { throw DownloadError::stalled("x", 120); },
         "Load failed with transient network error; preserving model cache for resume. "},
        {"permission",
         [] {
             throw fs::filesystem_error("open", "/x", std::make_error_code(std::errc::permission_denied));
         },
         "Load failed with an error a new download cannot fix; preserving model cache. "},
        {"disk full",
         [] {
             throw fs::filesystem_error("write", "/x", std::make_error_code(std::errc::no_space_on_device));
         },
         "Load failed with an error a new download cannot fix; preserving model cache. "},
        {"a file outside the repository",
         [] {
             throw fs::filesystem_error("open", "/nonexistent/user-vocabulary.txt",
                                        std::make_error_code(std::errc::no_such_file_or_directory));
         },
         "Load failed with an error a new download cannot fix; preserving model cache. "},
        {"hub 404",
         [] {
             // The status sits inside the download error as a nested exception, so the
             // classification has to look at the cause to tell a 404 from a passing fault.
             throw DownloadError::downloadFailed("a.bin",
                                                 std::make_exception_ptr(platform::net::HttpStatusError(404)));
         },
         "Load failed with an error a new download cannot fix; preserving model cache. "},
        {"html", [] { throw DownloadError::htmlErrorResponse("p", "<html>"); },
         "Load failed with an error a new download cannot fix; preserving model cache. "},
        {"unknown error, intact files", [] { throw std::runtime_error("engine refused"); },
         "Load failed with an error a new download cannot fix; preserving model cache. "},
    };
    publishVad();
    ModelHub::loadWithRecovery(Repo::vad, models, {kVadModel}, [&] { return loadVad(); });
    const std::string good = readFile(weightFile());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        logs.clear();
        hub.clearRequests();
        int calls = 0;
        // Only the fact that something is thrown is checked here; the log line identifies the
        // class.
        EXPECT_ANY_THROW(ModelHub::loadWithRecovery(Repo::vad, models, {kVadModel}, [&] {
            ++calls;
            c.fail();
        }));
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(logs.contains(c.logLine));
        EXPECT_FALSE(logs.contains("Deleting cache"));
        EXPECT_EQ(readFile(weightFile()), good);
        // Listing requests are not counted, so comparing local files with their published sizes
        // remains possible.
        EXPECT_EQ(fileRequests(), 0u);
    }
}

TEST_F(LoadingTest, CancelledTaskKeepsTheCacheWithoutARetry) {
    publishVad();
    ModelHub::loadWithRecovery(Repo::vad, models, {kVadModel}, [&] { return loadVad(); });
    platform::system::CancellationToken token;
    // Makes the token the one that checkCancellation consults while the scope lives.
    platform::system::CancellationScope scope(token);
    int calls = 0;
    EXPECT_THROW(ModelHub::loadWithRecovery(Repo::vad, models, {kVadModel},
                                            [&] {
                                                ++calls;
                                                // The cancellation arrives in the middle of the
                                                // load, after the files were found complete, so it
                                                // must not be taken for a damaged model.
                                                token.cancel();
                                                platform::system::checkCancellation();
                                            }),
                 CancellationError);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(fs::exists(weightFile()));
    EXPECT_TRUE(logs.contains("Load cancelled; preserving model cache. "));
}

TEST_F(LoadingTest, OfflineLoadFailureKeepsTheCache) {
    publishVad();
    ModelHub::loadWithRecovery(Repo::vad, models, {kVadModel}, [&] { return loadVad(); });
    // The damage is done and offline mode switched on only after the cache has been filled, as a
    // download would no longer be possible.
    writeFile(weightFile(), "broken");
    ModelHub::setOfflineMode(true);
    hub.clearRequests();
    auto e = caught<ml::MLModelError>([&] { ModelHub::loadWithRecovery(Repo::vad, models, {kVadModel}, [&] { return loadVad(); }); });
    EXPECT_EQ(e.kind(), ml::MLModelError::Kind::malformedModel);
    EXPECT_TRUE(logs.contains("Offline mode: load failed and re-download blocked. Malformed model"));
    // The damaged copy stays: deleting it while no replacement can be fetched would gain nothing.
    EXPECT_EQ(readFile(weightFile()), "broken");
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(LoadingTest, OfflineWithAMissingFileThrowsModelMissingWithoutARequest) {
    ModelHub::setOfflineMode(true);
    int calls = 0;
    auto e = caught<DownloadError>([&] {
        // The model is named first here, but the error and the log list a.json, b.json and then
        // the model, independent of the order of the request.
        ModelHub::loadWithRecovery(Repo::vad, models, {kVadModel, "b.json", "a.json"}, [&] { ++calls; });
    });
    EXPECT_EQ(e.kind(), DownloadError::Kind::modelMissing);
    EXPECT_EQ(e.missing(), (std::vector<std::string>{"a.json", "b.json", kVadModel}));
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(logs.contains("Offline mode: required models missing or incomplete at " + folder.string() +
                              ": [\"a.json\", \"b.json\", \"" + kVadModel + "\"]"));
    // In loadWithRecovery the presence check ends the call before any load, so the message about a
    // failed load must not appear. loadModels below logs both lines for the same situation.
    EXPECT_FALSE(logs.contains("Offline mode: load failed"));

    logs.clear();
    auto e2 = caught<DownloadError>([&] { ModelHub::loadModels(Repo::vad, {kVadModel}, models); });
    EXPECT_EQ(e2.kind(), DownloadError::Kind::modelMissing);
    EXPECT_TRUE(logs.contains("Offline mode: required models missing at " + folder.string() + ": [\"" + kVadModel +
                              "\"]"));
    EXPECT_TRUE(logs.contains("Offline mode: load failed and re-download blocked. "));
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(LoadingTest, UnsupportedOperationKeepsTheCacheAndNamesTheOp) {
    // The files are intact and match the hub; only the operation name is unknown to the runtime.
    // Fetching them again would bring the same model, so it must not be treated as damage.
    publishVad("frobnicate");
    auto e = caught<ml::MLModelError>([&] { ModelHub::loadModels(Repo::vad, {kVadModel}, models); });
    EXPECT_EQ(e.kind(), ml::MLModelError::Kind::unsupportedOperation);
    EXPECT_EQ(e.operation(), "frobnicate");
    EXPECT_NE(std::string(e.what()).find("frobnicate"), std::string::npos);
    EXPECT_TRUE(fs::exists(weightFile()));
    EXPECT_TRUE(logs.contains("operation this runtime does not support; preserving model cache. "));
    EXPECT_TRUE(logs.contains("frobnicate"));
    EXPECT_FALSE(logs.contains("Deleting cache"));
    // Fetched once only: no re-download.
    EXPECT_EQ(hub.requestsMatching("/weight.bin").size(), 1u);
}

TEST_F(LoadingTest, LoadModelsKeepsTheCacheWhenTheHubLacksAFile) {
    publishVad();
    ModelHub::loadModels(Repo::vad, {kVadModel}, models);
    hub.clearRequests();
    // The second model was never published, so the failure is in the download and says nothing
    // about the model already cached.
    auto e = caught<DownloadError>([&] { ModelHub::loadModels(Repo::vad, {kVadModel, kExtraModel}, models); });
    EXPECT_EQ(e.kind(), DownloadError::Kind::modelNotFound);
    EXPECT_TRUE(fs::exists(weightFile()));  // the healthy model survives
    EXPECT_FALSE(logs.contains("Deleting cache"));
}

TEST_F(LoadingTest, LoadModelsWithATransientDownloadErrorKeepsPartialWork) {
    publishVad();
    publishModel(kExtraModel, tinyLinear());
    ModelHub::loadModels(Repo::vad, {kVadModel}, models);
    // Only the weights of the second model fail. Its other files arrive and should still be there
    // when a later call resumes.
    hub.addFault(kExtraModel + "/weights/weight.bin", FakeHub::Fault::reply(503, "busy"), -1);
    auto e = caught<DownloadError>([&] { ModelHub::loadModels(Repo::vad, {kVadModel, kExtraModel}, models); });
    EXPECT_TRUE(RetryPolicy::isRetryable(e));
    EXPECT_TRUE(logs.contains("Load failed with transient network error; preserving model cache for resume. "));
    EXPECT_TRUE(fs::exists(weightFile()));
    EXPECT_TRUE(fs::exists(folder / kExtraModel / "coremldata.bin"));
}

// An error that does not say what went wrong purges only when the files are
// in fact missing or smaller than published.
TEST_F(LoadingTest, UnknownErrorPurgesOnlyWhenAFileIsUndersized) {
    publishVad();
    ModelHub::loadWithRecovery(Repo::vad, models, {kVadModel}, [&] { return loadVad(); });
    const std::string good = readFile(weightFile());
    // Half the published size is what justifies the purge here. The same kind of error with intact
    // files leaves the cache alone in the table of failures above.
    writeFile(weightFile(), good.substr(0, good.size() / 2));
    int calls = 0;
    ModelHub::loadWithRecovery(Repo::vad, models, {kVadModel}, [&] {
        // Throws on the first call only, so the second attempt succeeds once the files are back at
        // full size.
        if (++calls == 1) throw std::runtime_error("engine could not read its weights");
    });
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(readFile(weightFile()), good);
    EXPECT_TRUE(logs.contains("First load failed: engine could not read its weights"));
}

TEST_F(LoadingTest, FileMissingFromTheRepositoryFolderIsDamage) {
    publishVad();
    ModelHub::loadWithRecovery(Repo::vad, models, {kVadModel}, [&] { return loadVad(); });
    int calls = 0;
    ModelHub::loadWithRecovery(Repo::vad, models, {kVadModel}, [&] {
        if (++calls == 1)
            throw fs::filesystem_error("open", folder / "vocab.json",
                                       std::make_error_code(std::errc::no_such_file_or_directory));
    });
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(logs.contains("Deleting cache and re-downloading\u2026"));
    EXPECT_TRUE(fs::exists(weightFile()));
}

TEST_F(LoadingTest, DoubleFailureLogsTheSizeDiagnosisAndThrowsTheSecondError) {
    publishVad();
    int calls = 0;
    auto e = caught<ml::MLModelError>([&] {
        ModelHub::loadWithRecovery(Repo::vad, models, {kVadModel}, [&] {
            ++calls;
            // The attempt number is passed as the line of the error, so the caller can be shown to
            // receive the second error and not the first.
            throw ml::MLModelError::malformedModel("model.mil", calls, "attempt " + std::to_string(calls));
        });
    });
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(e.line(), 2);
    const auto published = hub.requestsMatching("/api/models/").size();
    EXPECT_GE(published, 2u);
    // After the second failure the local sizes are compared with the published ones. They match
    // here, so the message points away from the download and towards the machine.
    EXPECT_TRUE(logs.contains("Load still failing but all " + std::to_string(publishedFiles) + " required " + Repo(Repo::vad).folderName() +
                              " files match their published HuggingFace sizes \u2014 the download is intact and "
                              "re-downloading cannot fix this. The model likely cannot run on this hardware/OS (see "
                              "issue #828); try a different precision or variant."));

    // Truncated during the second attempt: the diagnosis names the file.
    logs.clear();
    calls = 0;
    EXPECT_THROW(ModelHub::loadWithRecovery(Repo::vad, models, {kVadModel},
                                            [&] {
                                                // The file is cut during the second attempt, after
                                                // the new download, so nothing repairs it before the
                                                // diagnosis. The first attempt fails without
                                                // touching it.
                                                if (++calls == 2) writeFile(weightFile(), "cut");
                                                throw ml::MLModelError::malformedModel("weight.bin", 0, "short");
                                            }),
                 ml::MLModelError);
    // "cut" is 3 bytes long, which is the local size shown in front of the slash.
    EXPECT_TRUE(logs.contains("Load still failing and 1 " + Repo(Repo::vad).folderName() +
                              " file(s) are smaller than their published HuggingFace size \u2014 the cache is "
                              "truncated; clear it (ModelHub.clearCache) and re-download: " + kVadModel + "/weights/weight.bin (3/"));
}

TEST_F(LoadingTest, DiagnosisWithoutTheHubSaysItIsUnavailable) {
    publishVad();
    ModelHub::loadWithRecovery(Repo::vad, models, {kVadModel}, [&] { return loadVad(); });
    hub.addFault("/tree/main", FakeHub::Fault::reply(404, "{\"error\":\"gone\"}"), -1);
    // Called directly, without a failing load, to show that the diagnosis copes with its own
    // failure: a listing that cannot be read is logged and not thrown.
    ModelHub::logLoadFailureSizeDiagnosis(Repo::vad, models, {kVadModel});
    EXPECT_TRUE(logs.contains("Load-failure size diagnosis unavailable: "));

    logs.clear();
    hub.clearRequests();
    ModelHub::setOfflineMode(true);
    ModelHub::logLoadFailureSizeDiagnosis(Repo::vad, models, {kVadModel});
    // Offline the diagnosis returns without a word and without a request.
    EXPECT_TRUE(logs.entries().empty());
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(LoadingTest, SecondCancellationSkipsTheDiagnosis) {
    publishVad();
    int calls = 0;
    EXPECT_THROW(ModelHub::loadWithRecovery(Repo::vad, models, {kVadModel},
                                            [&] {
                                                // The first error is of the damaging kind and leads
                                                // to a new download; the second attempt is then
                                                // cancelled. A cancellation tells nothing about the
                                                // files, so comparing sizes would be wasted work.
                                                if (++calls == 1)
                                                    throw ml::MLModelError::malformedModel("model.mil", 1, "bad");
                                                throw CancellationError();
                                            }),
                 CancellationError);
    EXPECT_EQ(calls, 2);
    EXPECT_FALSE(logs.contains("Load still failing"));
}

TEST_F(LoadingTest, DownloadFailureBeforeTheFirstLoadIsThrownWithoutRecovery) {
    // The repository exists but holds no file of the model, so the error is about the model and
    // not about the repository.
    hub.addFile(kVadRepo, "README.md", "no model here");
    int calls = 0;
    auto e = caught<DownloadError>([&] { ModelHub::loadWithRecovery(Repo::vad, models, {kVadModel}, [&] { ++calls; }); });
    EXPECT_EQ(e.kind(), DownloadError::Kind::modelNotFound);
    // The recovery belongs to failed loads. As no load took place, there is no first error to
    // recover from.
    EXPECT_EQ(calls, 0);
}

TEST_F(LoadingTest, PinnedRevisionWithoutMarkerCountsEverythingMissing) {
    const std::string pinned = "0123456789abcdef0123456789abcdef01234567";
    ModelRegistry::setRevisionOverrides({{kVadRepo, pinned}});
    const fs::path staged = tmp / "pinned" / kVadModel;
    tinyLinear().write(staged);
    FakeHub::FileOptions options;
    // Published under the pinned revision only, so the load has to ask for exactly that one.
    options.revision = pinned;
    for (const auto& entry : fs::recursive_directory_iterator(staged))
        if (entry.is_regular_file())
            hub.addFile(kVadRepo, kVadModel + "/" + fs::relative(entry.path(), staged).generic_string(),
                        readFile(entry.path()), options);
    // A complete copy, but from before the pin: no marker.
    fs::create_directories(folder);
    // The files are complete, so a check for presence alone would accept them. Without the marker
    // it is unknown which revision they belong to, and the folder counts as missing.
    fs::copy(staged, folder / kVadModel, fs::copy_options::recursive);
    writeFile(folder / "stale.bin", "old");

    ModelHub::loadWithRecovery(Repo::vad, models, {kVadModel}, [&] { return loadVad(); });
    EXPECT_TRUE(logs.contains("Models missing or incomplete in cache at " + folder.string() + ": [\"" + kVadModel +
                              "\"]"));
    // The marker holds the revision followed by a newline; it is what lets a later load accept the
    // folder.
    EXPECT_EQ(readFile(folder / ModelCache::revisionMarkerName), pinned + "\n");
    EXPECT_FALSE(fs::exists(folder / "stale.bin"));  // the folder was wiped for the revision
    EXPECT_FALSE(hub.requestsMatching("/resolve/" + pinned + "/").empty());
}

TEST_F(LoadingTest, LeftoverPartialFileInACompiledModelIsFetchedAgainFirst) {
    publishVad();
    ModelHub::loadWithRecovery(Repo::vad, models, {kVadModel}, [&] { return loadVad(); });
    // A partial file inside the model folder makes the model count as incomplete even though its
    // published files are all in place.
    writeFile(folder / kVadModel / "weights" / "extra.bin.partial", "x");
    logs.clear();
    ModelHub::loadWithRecovery(Repo::vad, models, {kVadModel}, [&] { return loadVad(); });
    EXPECT_TRUE(logs.contains("Models missing or incomplete in cache at "));
}

// A transfer cut off outside the required names (a configuration file beside
// the model) leaves partial state that no presence check of those names
// sees: the next load that reaches the hub finishes it, so the folder ends as
// a clean run leaves it; a load that cannot reach the hub still loads what is
// there, for either way of loading.
TEST_F(LoadingTest, LeftoverPartialStateBesideCompleteModelsIsFinishedWhenTheHubIsThere) {
    publishVad();
    const std::string config = "{\"window\":256}";
    hub.addFile(kVadRepo, "config.json", config);
    ModelHub::loadModels(Repo::vad, {kVadModel}, models);
    // A snapshot of the folder after an undisturbed run, used as the target for both ways of
    // loading.
    const auto clean = tree(folder);
    using Load = std::function<void()>;
    const std::pair<const char*, Load> ways[] = {
        {"loadModels", [&] { ModelHub::loadModels(Repo::vad, {kVadModel}, models); }},
        {"loadWithRecovery", [&] { ModelHub::loadWithRecovery(Repo::vad, models, {kVadModel}, [&] { return loadVad(); }); }},
    };
    for (const auto& [name, load] : ways) {
        SCOPED_TRACE(name);
        fs::remove(folder / "config.json");
        // Rebuilds the state of an interrupted transfer: the final file is gone, its first 5 bytes
        // are in the partial file, and the tag beside it says which version they came from.
        writeFile(folder / "config.json.partial", config.substr(0, 5));
        writeFile(folder / "config.json.partial.etag", hub.etag(kVadRepo, "config.json"));

        // The listing fails, so the leftover cannot be completed. The required model is whole, and
        // the load must succeed and keep the partial file for later.
        hub.addFault("/tree/main", FakeHub::Fault::reply(503, "busy"), -1);
        EXPECT_NO_THROW(load());
        EXPECT_TRUE(fs::exists(folder / "config.json.partial"));

        hub.clearFaults();
        hub.clearRequests();
        EXPECT_NO_THROW(load());
        EXPECT_EQ(readFile(folder / "config.json"), config);
        EXPECT_EQ(tree(folder), clean);
        // One fetch that starts at byte 5 shows that the transfer was resumed and that the model
        // files were not requested again.
        ASSERT_EQ(hub.requestsMatching("/resolve/").size(), 1u);
        EXPECT_EQ(hub.requestsMatching("/resolve/")[0].header("Range"), "bytes=5-");

        // Once finished, loading asks the hub for nothing.
        hub.clearRequests();
        load();
        EXPECT_TRUE(hub.requests().empty());
    }
}

}  // namespace
