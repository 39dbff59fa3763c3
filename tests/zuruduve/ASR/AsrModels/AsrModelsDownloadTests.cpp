// The model store against the fake hub: a synthetic set goes hub -> disk ->
// loaded set -> recogniser -> text, and the cache survives what it should.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

#include "platform/system/CancellationToken.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/zuruduve/ASR/AsrModels/AsrModelsFixture.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrManager.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDecoderState.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"
#include "zuruduve/Shared/Download/ModelRegistry.hpp"
#include "zuruduve/Shared/Download/RetryPolicy.hpp"

using namespace zuruduve;
using asrmodelstest::AsrHubTest;
using asrmodelstest::PublishOptions;
using hubtest::ProgressLog;
using testsupport::FakeHub;
using testsupport::caught;
using testsupport::readFile;
using testsupport::SyntheticParakeet;
using testsupport::writeFile;
namespace fs = std::filesystem;

namespace {

constexpr AsrModelVersion ultra = AsrModelVersion::ultra;
constexpr auto int8 = ParakeetEncoderPrecision::int8;

// Runs a loaded set through a real recogniser on synthetic audio. The audio and the decoder state
// are both made for the set's own version, so the same check works for every generation.
std::string transcribe(const AsrModels& set) {
    AsrManager manager(ASRConfig::defaultConfig(), set);
    TdtDecoderState state(set.version.decoderLayers());
    return manager.transcribe(SyntheticParakeet::audio(asrmodelstest::helloWorld(), 16000, set.version), state).text;
}

// Fixes the version to ultra, so the tests below share one model folder and one path to the
// encoder's weights, the file they damage or look for.
struct Store : AsrHubTest {
    fs::path folder() const { return asrFolder(ultra); }
    fs::path encoderWeights() const { return folder() / ModelNames::ASR::encoderFile / "weights" / "weight.bin"; }

    // The voice program's two calls.
    AsrModels downloadAndLoadUltra(const DownloadProgressHandler& progress = nullptr) {
        // The download is not forced, so files already present are kept. The load then starts from
        // the returned folder, and both calls report to the same handler as two separate runs.
        const fs::path returned = AsrModels::download(folder(), false, ultra, int8, progress);
        EXPECT_EQ(returned, folder());
        return AsrModels::load(returned, std::nullopt, ultra, int8, std::nullopt, progress);
    }
};

// ---- end to end ---------------------------------------------------------------

TEST_F(Store, HubToDiskToRecogniserGivesThePlantedText) {
    // Follows one set through every stage. Download and load get a progress log each, because each
    // is a run of its own that starts from the beginning, and one shared log would not be
    // monotone.
    publish(ultra);
    ProgressLog downloadProgress, loadProgress;
    const fs::path returned = AsrModels::download(folder(), false, ultra, int8, downloadProgress.handler());
    EXPECT_EQ(returned, folder());
    for (const auto& name : AsrModels::getRequiredModels(ultra)) EXPECT_TRUE(fs::is_directory(folder() / name)) << name;
    EXPECT_EQ(readFile(folder() / "parakeet_vocab.json"), vocabularyBytes(ultra));
    EXPECT_TRUE(logs.contains("Downloading ASR models to: " + folder().string(), "AsrModels"));
    EXPECT_TRUE(logs.contains("Successfully downloaded ASR models", "AsrModels"));
    // The listing brought the vocabulary along: no direct fetch.
    EXPECT_FALSE(logs.contains("missing after model download"));

    AsrModels set = AsrModels::load(returned, std::nullopt, ultra, int8, std::nullopt, loadProgress.handler());
    EXPECT_EQ(set.version, ultra);
    EXPECT_TRUE(set.encoder.has_value());
    // An ultra set has its encoder as a separate model and no CTC head, which is what the split
    // frontend check below goes with.
    EXPECT_FALSE(set.ctcHead.has_value());
    EXPECT_TRUE(set.usesSplitFrontend());
    EXPECT_EQ(set.vocabulary.size(), 8192u);
    EXPECT_EQ(set.vocabulary.at(100), "\u2581hello");
    EXPECT_EQ(set.configuration.computeUnits, ml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_TRUE(set.configuration.allowLowPrecisionAccumulationOnGPU);
    EXPECT_TRUE(logs.contains("Loading ASR models from: " + folder().string()));
    // The preprocessor is logged with cpuOnly although the configuration asks for the neural
    // engine, so the units are chosen per model and not copied from the configuration.
    EXPECT_TRUE(logs.contains("Loaded Preprocessor.mlmodelc with compute units: cpuOnly"));
    EXPECT_TRUE(logs.contains("Loaded Encoder.mlmodelc with compute units: cpuAndNeuralEngine"));
    EXPECT_TRUE(logs.contains("Loaded JointDecisionv3.mlmodelc"));
    EXPECT_TRUE(logs.contains("Successfully loaded all ASR models with optimized compute units"));

    // The text comes out right only if the four models and the vocabulary fit together, which the
    // checks on single files cannot show.
    EXPECT_EQ(transcribe(set), "hello world");

    // Each operation is one run that never goes back and ends complete.
    for (ProgressLog* log : {&downloadProgress, &loadProgress}) {
        const auto reports = log->all();
        // Stops the test here when nothing was reported, since back() on an empty list is
        // undefined.
        ASSERT_FALSE(reports.empty());
        EXPECT_TRUE(log->monotone());
        EXPECT_DOUBLE_EQ(reports.back().fractionCompleted, 1.0);
    }
    // The download half belongs to the transfer, the rest to the four files.
    bool sawDownloadHalf = false;
    // A report of exactly 0 does not count, because it shows no bytes moving. One report from the
    // downloading phase above 0 and up to 0.5 is enough.
    for (const auto& r : downloadProgress.all())
        if (r.phase.kind == DownloadPhase::Kind::downloading && r.fractionCompleted > 0 && r.fractionCompleted <= 0.5)
            sawDownloadHalf = true;
    EXPECT_TRUE(sawDownloadHalf);
}

// Here a single handler sees the download and the load together, so the progress must not fall
// back where one passes into the other, and the last report must be 1.
TEST_F(Store, DownloadAndLoadIsBothInOneRun) {
    publish(ultra);
    ProgressLog progress;
    AsrModels set = AsrModels::downloadAndLoad(folder(), std::nullopt, ultra, int8, std::nullopt, progress.handler());
    EXPECT_EQ(transcribe(set), "hello world");
    EXPECT_TRUE(progress.monotone());
    EXPECT_DOUBLE_EQ(progress.all().back().fractionCompleted, 1.0);
}

TEST_F(Store, SecondRunMakesNoNetworkRequest) {
    publish(ultra);
    downloadAndLoadUltra();
    // Requests and logs of the first run are dropped, so the checks below see the second run
    // alone. The first run logged "Successfully downloaded ASR models", which would make the
    // negative check fail.
    hub.clearRequests();
    logs.clear();

    AsrModels set = downloadAndLoadUltra();
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(logs.contains("Downloading ASR models to: " + folder().string()));
    EXPECT_TRUE(logs.contains("ASR models already present at: " + folder().string()));
    EXPECT_FALSE(logs.contains("Successfully downloaded ASR models"));
    EXPECT_EQ(transcribe(set), "hello world");
}

// The stray file tells deletion from overwriting: a download that only replaced the model files
// would leave it in place.
TEST_F(Store, ForcedDownloadDeletesTheFolderAndFetchesEverythingAgain) {
    publish(ultra);
    downloadAndLoadUltra();
    writeFile(folder() / "stray.txt", "left over");
    hub.clearRequests();

    AsrModels::download(folder(), true, ultra, int8);
    EXPECT_FALSE(fs::exists(folder() / "stray.txt"));
    // A lower bound is used because a set has more files than this; a skipped download would give
    // 0.
    EXPECT_GE(fileRequests(), 4u);
    EXPECT_TRUE(AsrModels::modelsExist(folder(), ultra));
}

// ---- recovery -------------------------------------------------------------------

TEST_F(Store, CorruptedEncoderIsPurgedRedownloadedAndLoads) {
    publish(ultra);
    downloadAndLoadUltra();
    const std::string good = readFile(encoderWeights());
    // Cutting the weights to a third leaves every expected path in place, so the damage shows up
    // only when the model is loaded and not in a check for missing files.
    writeFile(encoderWeights(), good.substr(0, good.size() / 3));
    hub.clearRequests();
    logs.clear();

    ProgressLog progress;
    // The load repairs the cache within one call: the first attempt fails, the folder is purged,
    // the files are fetched again and the second attempt succeeds. The progress must stay monotone
    // across all of it.
    AsrModels set = AsrModels::load(folder(), std::nullopt, ultra, int8, std::nullopt, progress.handler());
    EXPECT_TRUE(logs.contains("First load failed: "));
    EXPECT_TRUE(logs.contains("Successfully deleted corrupted cache at " + folder().string()));
    EXPECT_EQ(readFile(encoderWeights()), good);
    // Together with the equal bytes above, this shows that the weights came from the hub again.
    EXPECT_FALSE(hub.requestsMatching("/resolve/main/Encoder.mlmodelc/weights/weight.bin").empty());
    EXPECT_TRUE(progress.monotone());
    // The purge took the vocabulary too; the new download brought it back.
    EXPECT_EQ(set.vocabulary.size(), 8192u);
    EXPECT_EQ(transcribe(set), "hello world");
}

// A cancelled load must not be taken for a damaged cache. With the decoder removed the load has to
// download, which gives the progress callback a moment to cancel while the other models and the
// vocabulary are on disk.
TEST_F(Store, CancelledLoadKeepsTheCache) {
    publish(ultra);
    downloadAndLoadUltra();
    // The decoder has to come again; the load is cancelled after its first file.
    fs::remove_all(folder() / ModelNames::ASR::decoderFile);
    logs.clear();

    platform::system::CancellationToken token;
    // The scope makes the token the current one for the load, which takes no token argument.
    platform::system::CancellationScope scope(token);
    bool fileDone = false;
    auto progress = [&](const DownloadProgress& p) {
        // Waits until a file of the decoder is finished, so there is something on disk to keep,
        // and uses the flag to cancel only once.
        if (p.phase.kind == DownloadPhase::Kind::downloading && p.phase.completedFiles >= 1 && !fileDone) {
            fileDone = true;
            token.cancel();
        }
    };
    EXPECT_THROW(AsrModels::load(folder(), std::nullopt, ultra, int8, std::nullopt, progress), CancellationError);
    // Without this check a cancellation raised before any file had arrived would pass as well.
    EXPECT_TRUE(fileDone);
    EXPECT_TRUE(logs.contains("Load cancelled; preserving model cache. "));
    EXPECT_FALSE(logs.contains("Deleting cache"));
    for (const char* name : {ModelNames::ASR::preprocessorFile, ModelNames::ASR::encoderFile,
                             ModelNames::ASR::jointV3File, "parakeet_vocab.json"})
        EXPECT_TRUE(fs::exists(folder() / name)) << name;
    // What the decoder transfer had fetched stays for the next run.
    EXPECT_TRUE(fs::exists(folder() / ModelNames::ASR::decoderFile));
}

// A server that is busy says nothing about the files on disk, so the load must fail with a
// retryable error and leave them alone. Only the decoder is missing, which makes its weights the
// request that meets the fault.
TEST_F(Store, TransientErrorKeepsTheCache) {
    publish(ultra);
    downloadAndLoadUltra();
    fs::remove_all(folder() / ModelNames::ASR::decoderFile);
    // The count of -1 keeps the fault in place for every request, so retries inside the load
    // cannot get past it. Compare the vocabulary tests below, where a fault without a count hits
    // one request.
    hub.addFault("Decoder.mlmodelc/weights/weight.bin", FakeHub::Fault::reply(503, "busy"), -1);
    logs.clear();

    auto e = caught<DownloadError>([&] { AsrModels::load(folder(), std::nullopt, ultra, int8); });
    EXPECT_TRUE(RetryPolicy::isRetryable(e));
    EXPECT_TRUE(logs.contains("Load failed with transient network error; preserving model cache for resume. "));
    EXPECT_FALSE(logs.contains("Deleting cache"));
    EXPECT_TRUE(fs::exists(encoderWeights()));
    EXPECT_TRUE(fs::exists(folder() / "parakeet_vocab.json"));
}

// Goes through three failures with the network switched off: damaged weights, a missing model and
// a missing vocabulary. The cache is filled first, and the requests are cleared before the switch,
// so the empty list at the end covers all three.
TEST_F(Store, OfflineModeKeepsTheCacheAndMakesNoRequest) {
    publish(ultra);
    downloadAndLoadUltra();
    const std::string good = readFile(encoderWeights());
    const std::string broken = good.substr(0, 100);
    writeFile(encoderWeights(), broken);
    hub.clearRequests();
    logs.clear();
    ModelHub::setOfflineMode(true);

    // A damaged file offline: the error, not a purge.
    EXPECT_ANY_THROW(AsrModels::load(folder(), std::nullopt, ultra, int8));
    EXPECT_TRUE(logs.contains("Offline mode: load failed and re-download blocked. "));
    // The broken bytes are still there, so the failed load neither purged the folder nor replaced
    // the file.
    EXPECT_EQ(readFile(encoderWeights()), broken);

    // A missing file offline: modelMissing naming it.
    writeFile(encoderWeights(), good);
    // The good weights are back at this point, so the absent decoder is the only thing wrong with
    // the folder.
    fs::remove_all(folder() / ModelNames::ASR::decoderFile);
    auto missing = caught<DownloadError>([&] { AsrModels::load(folder(), std::nullopt, ultra, int8); });
    EXPECT_EQ(missing.kind(), DownloadError::Kind::modelMissing);
    EXPECT_TRUE(fs::exists(encoderWeights()));

    // A missing vocabulary offline: the direct fetch is a network path too.
    auto noNetwork = caught<DownloadError>([&] { AsrModels::ensureVocabularyDownloaded(ultra, int8, tmp / "elsewhere" / "ravavidu-devur"); });
    // The kind differs from the case above: loading a set reports what is missing, while the
    // direct fetch reports that the network is disabled and names the operation it refused.
    EXPECT_EQ(noNetwork.kind(), DownloadError::Kind::networkDisabled);
    EXPECT_EQ(noNetwork.operation(), "fetchFile(parakeet_vocab.json)");

    EXPECT_TRUE(hub.requests().empty());
}

// ---- vocabulary -------------------------------------------------------------------

TEST_F(Store, MissingVocabularyIsFetchedDirectly) {
    publish(ultra);
    downloadAndLoadUltra();
    // With the models complete and only the vocabulary gone, the download has no model to fetch
    // and has to get this one file by itself.
    fs::remove(folder() / "parakeet_vocab.json");
    hub.clearRequests();
    logs.clear();

    AsrModels::download(folder(), false, ultra, int8);
    EXPECT_TRUE(logs.contains("Vocabulary parakeet_vocab.json missing after model download; fetching directly"));
    EXPECT_TRUE(logs.contains("Downloaded vocabulary parakeet_vocab.json (" +
                              std::to_string(vocabularyBytes(ultra).size() / 1024) + " KB)"));
    EXPECT_EQ(readFile(folder() / "parakeet_vocab.json"), vocabularyBytes(ultra));
    // Only the vocabulary went over the wire.
    ASSERT_EQ(fileRequests(), 1u);
    EXPECT_EQ(hub.requestsMatching("/resolve/")[0].path, "/Vuzudarad/ravavidu-devur-coreml/resolve/main/parakeet_vocab.json");
}

// The vocabulary comes from the revision the models come from.
TEST_F(Store, VocabularyIsFetchedAtTheModelsRevision) {
    const std::string repo = Repo(Repo::parakeetUltra).remotePath();
    // The override is in place before the first download, so the models come from c0ffee1 and the
    // later fetch of the vocabulary has to follow them.
    ModelRegistry::setRevisionOverrides({{repo, "c0ffee1"}});
    PublishOptions pinned;
    pinned.revision = "c0ffee1";
    publish(ultra, pinned);
    hub.addFile(repo, "parakeet_vocab.json", "[\"stale\"]");  // what "main" holds
    downloadAndLoadUltra();
    fs::remove(folder() / "parakeet_vocab.json");
    hub.clearRequests();

    AsrModels::download(folder(), false, ultra, int8);
    ASSERT_EQ(fileRequests(), 1u);
    EXPECT_EQ(hub.requestsMatching("/resolve/")[0].path,
              "/" + repo + "/resolve/c0ffee1/parakeet_vocab.json");
    // The one-piece list on "main" differs from the real vocabulary, so equal bytes prove which
    // revision was read. The path check above shows the same from the request.
    EXPECT_EQ(readFile(folder() / "parakeet_vocab.json"), vocabularyBytes(ultra));
}

// A hub without the vocabulary must fail the download and not leave a set that looks finished. The
// error has to name the file, and the models that did arrive are kept for a later run.
TEST_F(Store, VocabularyAbsentFromTheHubIsAClearError) {
    PublishOptions noVocabulary;
    noVocabulary.withVocabulary = false;
    publish(ultra, noVocabulary);

    auto e = caught<DownloadError>([&] { AsrModels::download(folder(), false, ultra, int8); });
    EXPECT_EQ(e.kind(), DownloadError::Kind::downloadFailed);
    EXPECT_NE(std::string(e.what()).find("parakeet_vocab.json"), std::string::npos) << e.what();
    EXPECT_FALSE(fs::exists(folder() / "parakeet_vocab.json"));
    // The models themselves arrived and stay.
    EXPECT_TRUE(fs::exists(encoderWeights()));

    // Loading that folder names the missing file and where it was looked for.
    auto missing = caught<AsrModelsError>([&] { AsrModels::load(folder(), std::nullopt, ultra, int8); });
    // The failed download leaves a folder with models but no vocabulary. Loading it gives an
    // AsrModelsError, a different type from the DownloadError above, with the full path in its
    // text.
    EXPECT_EQ(missing.kind(), AsrModelsError::Kind::modelNotFound);
    EXPECT_STREQ(missing.what(),
                 ("ASR model 'parakeet_vocab.json' not found at: " + (folder() / "parakeet_vocab.json").string()).c_str());
}

// A vocabulary fetched on its own (the model folders are complete, the
// vocabulary is not, as a run killed during its transfer leaves them) is
// checked before it takes the file's place: a body that does not parse or
// does not cover the model is fetched once more and never kept.
TEST_F(Store, ADamagedFetchedVocabularyIsFetchedOnceMoreAndNeverKept) {
    publish(ultra);
    downloadAndLoadUltra();
    const std::string good = vocabularyBytes(ultra);
    const fs::path vocabulary = folder() / "parakeet_vocab.json";
    struct Case {
        const char* name;
        std::string body;
    };
    // The two bodies fail in different ways: half of the file is not valid JSON, while the error
    // object parses but holds no pieces for the model.
    const Case cases[] = {{"truncated", good.substr(0, good.size() / 2)},
                          {"error JSON", R"({"error":"Repository not found"})"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Once: the second fetch brings the real vocabulary and the run transcribes.
        fs::remove(vocabulary);
        hub.clearRequests();
        // Without a count the fault answers one request. The first fetch gets the damaged body,
        // the second gets the published file, and that makes the two requests expected below.
        hub.addFault("parakeet_vocab.json", FakeHub::Fault::json(c.body));
        EXPECT_EQ(transcribe(downloadAndLoadUltra()), "hello world");
        EXPECT_EQ(readFile(vocabulary), good);
        EXPECT_EQ(hub.requestsMatching("parakeet_vocab.json").size(), 2u);

        // Every time: one clear error naming the file, nothing written, and
        // the next run asks the hub again.
        fs::remove(vocabulary);
        hub.clearRequests();
        hub.addFault("parakeet_vocab.json", FakeHub::Fault::json(c.body), -1);
        // Both attempts get the bad body here, so the run ends with an error after the second one
        // and does not go on asking.
        auto e = caught<AsrModelsError>([&] { downloadAndLoadUltra(); });
        EXPECT_EQ(e.kind(), AsrModelsError::Kind::loadingFailed);
        EXPECT_NE(std::string(e.what()).find("parakeet_vocab.json"), std::string::npos) << e.what();
        // symlink_status does not follow links, so even a dangling link left at this path would
        // count as something written.
        EXPECT_FALSE(fs::exists(fs::symlink_status(vocabulary)));
        EXPECT_EQ(hub.requestsMatching("parakeet_vocab.json").size(), 2u);
        // The fault has no end of its own and has to be lifted before the next run. That run
        // succeeds only if the failure above left nothing behind that blocks a new fetch.
        hub.clearFaults();
        EXPECT_EQ(transcribe(downloadAndLoadUltra()), "hello world");
        EXPECT_EQ(readFile(vocabulary), good);
    }
}

// A damaged vocabulary already on disk is damage for the recovery rule:
// removed and fetched once more; offline it is the error and stays.
TEST_F(Store, ADamagedVocabularyOnDiskIsFetchedAgain) {
    publish(ultra);
    downloadAndLoadUltra();
    const std::string good = vocabularyBytes(ultra);
    const fs::path vocabulary = folder() / "parakeet_vocab.json";
    // The first 100 bytes of the list are not complete JSON, so the file exists but cannot be
    // parsed.
    writeFile(vocabulary, good.substr(0, 100));
    hub.clearRequests();

    EXPECT_EQ(transcribe(downloadAndLoadUltra()), "hello world");
    EXPECT_EQ(readFile(vocabulary), good);
    // One request is enough: the copy on disk is refused without asking the hub, and the first
    // fetch brings a good file.
    EXPECT_EQ(hub.requestsMatching("parakeet_vocab.json").size(), 1u);

    // An empty list parses, so this time the file is refused for what it lacks and not for its
    // syntax. Offline there is nothing to replace it with, so it has to stay as it is.
    writeFile(vocabulary, "[]");
    hub.clearRequests();
    ModelHub::setOfflineMode(true);
    auto e = caught<AsrModelsError>([&] { downloadAndLoadUltra(); });
    EXPECT_NE(std::string(e.what()).find(vocabulary.string()), std::string::npos) << e.what();
    EXPECT_EQ(readFile(vocabulary), "[]");
    EXPECT_TRUE(hub.requests().empty());
}

// A vocabulary that parses but does not fit the model (no pieces, an object
// of another shape, a fraction of the pieces) is refused on every load path
// with an error naming the file, after asking the hub once more.
TEST_F(Store, AVocabularyThatDoesNotFitTheModelIsRefusedOnEveryPath) {
    publish(ultra);
    downloadAndLoadUltra();
    const std::string repo = Repo(Repo::parakeetUltra).remotePath();
    // These entries are well-formed pieces for ids 0 to 99. Only their number is wrong, so a check
    // of the JSON's shape alone would accept them.
    nlohmann::json hundred = nlohmann::json::array();
    for (int id = 0; id < 100; ++id) hundred.push_back("\u2581p" + std::to_string(id));
    struct Case {
        const char* name;
        std::string body;
    };
    const Case cases[] = {{"no pieces", "[]"},
                          {"another shape", R"({"model":"parakeet","blank":"8192"})"},
                          {"100 of 8192 pieces", hundred.dump()}};
    const fs::path vocabulary = folder() / "parakeet_vocab.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The hub now serves the same unfit body, so fetching again cannot repair the file and the
        // refusal must reach the caller.
        hub.addFile(repo, "parakeet_vocab.json", c.body);
        // Shared by the load and download checks: the kind must be loadingFailed, and the message
        // must hold the full path, so it is clear which folder is meant.
        auto namesTheFile = [&](const AsrModelsError& e, const fs::path& file) {
            EXPECT_EQ(e.kind(), AsrModelsError::Kind::loadingFailed);
            EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
        };

        // load of a folder whose models are fine.
        writeFile(vocabulary, c.body);
        hub.clearRequests();
        namesTheFile(caught<AsrModelsError>([&] { AsrModels::load(folder(), std::nullopt, ultra, int8); }), vocabulary);
        // The copy on disk is refused first, then the hub is asked once and its answer is refused
        // too. Neither copy stays, as the next line checks.
        EXPECT_EQ(hub.requestsMatching("parakeet_vocab.json").size(), 1u);
        EXPECT_FALSE(fs::exists(vocabulary));

        // loadLocal, without the network.
        writeFile(vocabulary, c.body);
        // The file is written again because the load above removed it. loadLocal works on the
        // folder as it is, so it has to find the unfit vocabulary there by itself.
        auto local = caught<AsrModelsError>([&] { AsrModels::loadLocal(folder(), ultra); });
        EXPECT_EQ(local.kind(), AsrModelsError::Kind::loadingFailed);

        // download into a new folder: the listing brings it, the check refuses it.
        const fs::path fresh = tmp / c.name / "asr" / "ravavidu-devur";
        namesTheFile(caught<AsrModelsError>([&] { AsrModels::download(fresh, false, ultra, int8); }),
                     fresh / "parakeet_vocab.json");
        // Only the refused vocabulary is missing from the new folder. The encoder fetched in the
        // same download stays, so a later run need not transfer it again.
        EXPECT_FALSE(fs::exists(fresh / "parakeet_vocab.json"));
        EXPECT_TRUE(fs::exists(fresh / ModelNames::ASR::encoderFile));
    }
}

// ---- interrupted first runs --------------------------------------------------------

// A first run ended in the middle of a body (the hub stalls, the run is
// cancelled) followed by a run that succeeds leaves exactly the files a clean
// run leaves: the interrupted file is finished, and no partial file or
// validator sidecar stays behind.
TEST_F(Store, AnInterruptedFirstRunEndsAsACleanRunDoes) {
    const std::string repo = Repo(Repo::parakeetUltra).remotePath();
    publish(ultra);
    // The padding makes the body longer than the 1000 bytes after which the stall below sets in,
    // so the transfer stops in the middle of the file.
    const std::string config = "{\"model\":\"ultra\",\"padding\":\"" + std::string(6000, 'x') + "\"}";
    hub.addFile(repo, "config.json", config);
    auto run = [&](const fs::path& target) {
        const fs::path returned = AsrModels::download(target, false, ultra, int8);
        return AsrModels::load(returned, std::nullopt, ultra, int8);
    };
    const fs::path clean = tmp / "clean" / "asr" / "ravavidu-devur";
    EXPECT_EQ(transcribe(run(clean)), "hello world");
    // The undisturbed run comes first and its file list is the standard for both interrupted ones.
    // It also includes config.json, which is fetched with the set.
    const auto cleanFiles = tree(clean);

    for (const std::string file : {"config.json", "parakeet_vocab.json"}) {
        SCOPED_TRACE(file);
        const fs::path target = tmp / ("killed-" + file) / "asr" / "ravavidu-devur";
        const fs::path partial = target / (file + ".partial");
        hub.addFault(file, FakeHub::Fault::stalled(1000));
        platform::system::CancellationToken token;
        // The run blocks this thread while the hub stalls, so the cancellation has to come from
        // another one. It waits until the partial file holds 1000 bytes, so the run is cut off in
        // a body and not before it.
        std::thread ender([&] {
            waitFor([&] {
                std::error_code ec;
                // On an error such as a missing file, file_size returns the largest possible
                // value, which would pass the comparison. The check of ec rules that out, and it
                // comes second because the call has to set ec first.
                return fs::file_size(partial, ec) >= 1000 && !ec;
            });
            token.cancel();
        });
        {
            // The scope ends with this block. The token stays cancelled, so if it were still
            // current, the second run below would be cancelled as well.
            platform::system::CancellationScope scope(token);
            EXPECT_THROW(run(target), CancellationError);
        }
        // The thread uses token and partial by reference, so it has to finish before they go out
        // of scope.
        ender.join();
        hub.releaseStalls();
        // Without a partial file the next run would be an ordinary first download, and the test
        // would say nothing about finishing an interrupted one.
        ASSERT_TRUE(fs::exists(partial));

        EXPECT_EQ(transcribe(run(target)), "hello world");
        // Comparing whole trees catches leftovers of any name, which the two content checks below
        // would miss.
        EXPECT_EQ(tree(target), cleanFiles);
        EXPECT_EQ(readFile(target / "config.json"), config);
        EXPECT_EQ(readFile(target / "parakeet_vocab.json"), vocabularyBytes(ultra));
    }
}

// ---- compute units and precision -------------------------------------------------

TEST_F(Store, EncoderComputeUnitsApplyToTheEncoderOnly) {
    publish(ultra);
    AsrModels::download(folder(), false, ultra, int8);
    logs.clear();
    // The fifth argument overrides the units of the encoder alone. The decoder and the joint keep
    // cpuAndNeuralEngine, the default that also applies without a configuration.
    AsrModels set = AsrModels::load(folder(), std::nullopt, ultra, int8, ml::MLComputeUnits::cpuOnly);
    EXPECT_TRUE(logs.contains("Loaded Preprocessor.mlmodelc with compute units: cpuOnly"));
    EXPECT_TRUE(logs.contains("Loaded Encoder.mlmodelc with compute units: cpuOnly"));
    EXPECT_EQ(set.encoder->configuration().computeUnits, ml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(set.preprocessor.configuration().computeUnits, ml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(set.decoder.configuration().computeUnits, ml::MLComputeUnits::cpuAndNeuralEngine);
    EXPECT_EQ(set.joint.configuration().computeUnits, ml::MLComputeUnits::cpuAndNeuralEngine);

    ml::MLModelConfiguration gpu;
    gpu.computeUnits = ml::MLComputeUnits::cpuAndGPU;
    // A whole configuration reaches further than the encoder override: the joint follows it too.
    // The preprocessor stays on cpuOnly in both cases.
    AsrModels onGpu = AsrModels::load(folder(), gpu, ultra, int8);
    EXPECT_EQ(onGpu.encoder->configuration().computeUnits, ml::MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(onGpu.joint.configuration().computeUnits, ml::MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(onGpu.preprocessor.configuration().computeUnits, ml::MLComputeUnits::cpuOnly);
    EXPECT_EQ(onGpu.configuration.computeUnits, ml::MLComputeUnits::cpuAndGPU);
}

// The encoder's file name depends on the precision, so the int4 set must ask for its own file,
// load it and never touch the int8 name.
TEST_F(Store, V3Int4FetchesAndLoadsItsOwnEncoder) {
    constexpr auto v3 = AsrModelVersion::v3;
    PublishOptions int4;
    // The hub holds the encoder under the int4 name only, so asking for the default name would
    // find nothing.
    int4.renames = {{"Encoder.mlmodelc", "EncoderInt4.mlmodelc"}};
    publish(v3, int4);
    const fs::path target = asrFolder(v3);
    const auto precision = ParakeetEncoderPrecision::int4;
    AsrModels set = AsrModels::downloadAndLoad(target, std::nullopt, v3, precision);
    EXPECT_TRUE(fs::is_directory(target / "EncoderInt4.mlmodelc"));
    EXPECT_FALSE(fs::exists(target / "Encoder.mlmodelc"));
    EXPECT_FALSE(hub.requestsMatching("/EncoderInt4.mlmodelc/").empty());
    EXPECT_TRUE(logs.contains("Loaded EncoderInt4.mlmodelc with compute units: cpuAndNeuralEngine"));
    EXPECT_EQ(transcribe(set), "hello world");
    EXPECT_TRUE(AsrModels::modelsExist(target, v3, precision));
    // The same folder is complete for int4 and incomplete for int8, so callers have to pass the
    // precision they intend to load.
    EXPECT_FALSE(AsrModels::modelsExist(target, v3, ParakeetEncoderPrecision::int8));
}

// ---- the optional CTC head ---------------------------------------------------------

struct CtcHead : AsrHubTest {
    static constexpr AsrModelVersion ctc = AsrModelVersion::tdtCtc110m;
    fs::path folder() const { return asrFolder(ctc); }

    // The smallest model that loads as a head. These tests load it and run no prediction on it, so
    // its four-element shape need not fit the real encoder output.
    static testsupport::ModelWriter tinyHead() {
        testsupport::ModelWriter w;
        auto x = w.input("encoder_output", "fp32", {1, 4});
        w.output(w.op("relu", {{"x", x}}, "fp32", {1, 4}, "ctc_logits"));
        return w;
    }
};

// The head is optional: its repository is asked and has nothing, and the set still loads and
// transcribes. This version has no separate encoder, and its preprocessor is logged with
// cpuAndNeuralEngine, where the ultra set uses cpuOnly.
TEST_F(CtcHead, NoHeadAnywhereStillLoadsTheSet) {
    publish(ctc);
    AsrModels set = AsrModels::downloadAndLoad(folder(), std::nullopt, ctc);
    EXPECT_FALSE(set.encoder.has_value());
    EXPECT_FALSE(set.ctcHead.has_value());
    EXPECT_FALSE(set.usesSplitFrontend());
    EXPECT_EQ(set.vocabulary.size(), 1024u);
    EXPECT_TRUE(logs.contains("CTC head model not available: "));
    EXPECT_TRUE(logs.contains("Loaded Preprocessor.mlmodelc with compute units: cpuAndNeuralEngine"));
    EXPECT_FALSE(logs.contains("Loaded Encoder.mlmodelc"));
    EXPECT_FALSE(hub.requestsMatching("parakeet-ctc-110m-coreml").empty());
    EXPECT_EQ(transcribe(set), "hello world");
}

TEST_F(CtcHead, LocalHeadIsTakenWithoutAskingItsRepository) {
    publish(ctc);
    AsrModels::download(folder(), false, ctc);
    // Written after the download, so the set is complete on disk and the head is the only thing
    // the load could still look for. The requests are cleared next to show that it looked in the
    // folder first.
    tinyHead().write(folder() / "CtcHead.mlmodelc");
    hub.clearRequests();
    ProgressLog progress;
    AsrModels set = AsrModels::load(folder(), std::nullopt, ctc, int8, std::nullopt, progress.handler());
    ASSERT_TRUE(set.ctcHead.has_value());
    EXPECT_TRUE(logs.contains("[Beta] Loaded CTC head model from local directory"));
    EXPECT_TRUE(hub.requests().empty());
    // A head found locally must still bring the progress to its end, although nothing is
    // downloaded for it.
    EXPECT_DOUBLE_EQ(progress.all().back().fractionCompleted, 1.0);
    EXPECT_TRUE(progress.monotone());
}

TEST_F(CtcHead, BrokenLocalHeadFallsBackToItsRepository) {
    publish(ctc);
    AsrModels::download(folder(), false, ctc);
    // Creates the head's folder with a program that does not parse, so the head is found but
    // cannot be loaded. No head is published either, so the load tries the repository, gets
    // nothing there and goes on without one.
    writeFile(folder() / "CtcHead.mlmodelc" / "model.mil", "not a program");
    AsrModels set = AsrModels::load(folder(), std::nullopt, ctc);
    EXPECT_FALSE(set.ctcHead.has_value());
    EXPECT_TRUE(logs.contains("CTC head model found but failed to load: " + (folder() / "CtcHead.mlmodelc").string()));
    EXPECT_TRUE(logs.contains("CTC head model not available: "));
}

// Cancelling while the head's repository is being fetched ends the load with
// the cancellation; it is no reason to go on without the head.
TEST_F(CtcHead, CancellationDuringTheHeadIsACancellation) {
    publish(ctc);
    const std::string ctcRepo = Repo(Repo::parakeetCtc110m).remotePath();
    // Fills the head's repository, so the fetch could succeed and an absent head is not what stops
    // it. Otherwise the load might take the normal way of going on without a head.
    for (const char* name : {ModelNames::CTC::melSpectrogramPath, ModelNames::CTC::audioEncoderPath, ModelNames::ASR::ctcHeadFile})
        addCompiledModel(ctcRepo, name);
    AsrModels::download(folder(), false, ctc);
    logs.clear();

    // The set's own files are on disk, so the first listing is the head's.
    platform::system::CancellationToken token;
    platform::system::CancellationScope scope(token);
    auto progress = [&](const DownloadProgress& p) {
        // Cancels at the first listing report, before any file of the head is transferred.
        if (p.phase.kind == DownloadPhase::Kind::listing) token.cancel();
    };
    EXPECT_THROW(AsrModels::load(folder(), std::nullopt, ctc, int8, std::nullopt, progress), CancellationError);
    EXPECT_TRUE(token.isCancelled());
    EXPECT_TRUE(logs.contains("Load cancelled; preserving model cache. "));
    // This message belongs to the path that goes on without a head. Its absence, with the missing
    // success message, shows that the cancellation was not swallowed as an ordinary failure.
    EXPECT_FALSE(logs.contains("CTC head model not available: "));
    EXPECT_FALSE(logs.contains("Successfully loaded all ASR models"));
    EXPECT_TRUE(AsrModels::modelsExist(folder(), ctc));
}

// ---- every generation ------------------------------------------------------------

class EveryVersion : public AsrHubTest, public ::testing::WithParamInterface<AsrModelVersion::Case> {};

// Runs the whole path for each version: nothing there, download, load, transcribe and a repeat.
// The expected values come from the version itself, so a new entry in the list below needs no code
// of its own here.
TEST_P(EveryVersion, DownloadsLoadsAndTranscribes) {
    const AsrModelVersion version = GetParam();
    publish(version);
    const fs::path target = asrFolder(version);
    // Checked before the download too, so the same call returning true afterwards is known to be
    // the download's doing.
    EXPECT_FALSE(AsrModels::modelsExist(target));
    EXPECT_EQ(AsrModels::download(target, false, version), target);
    EXPECT_TRUE(AsrModels::modelsExist(target));
    EXPECT_TRUE(AsrModels::modelsExist(target, version));

    AsrModels set = AsrModels::load(target, std::nullopt, version);
    EXPECT_EQ(set.version, version);
    EXPECT_EQ(set.encoder.has_value(), !version.hasFusedEncoder());
    // The blank's id equals the number of pieces, since it comes right after the last one: 1024
    // pieces have ids 0 to 1023, and the blank is 1024.
    EXPECT_EQ(set.vocabulary.size(), static_cast<std::size_t>(version.blankId()));
    const auto names = AsrModels::getModelFileNames(version);
    EXPECT_TRUE(logs.contains("Loaded " + names.joint));
    EXPECT_TRUE(fs::exists(target / names.vocabulary));
    EXPECT_EQ(transcribe(set), "hello world");

    hub.clearRequests();
    AsrModels again = AsrModels::downloadAndLoad(target, std::nullopt, version);
    // Only the optional CTC head of tdtCtc110m is looked for again.
    for (const auto& r : hub.requests()) EXPECT_NE(r.path.find("parakeet-ctc-110m-coreml"), std::string::npos) << r.path;
}

// The last argument names each run after its version, so a failure shows the version and not just
// an index.
INSTANTIATE_TEST_SUITE_P(AsrModels, EveryVersion,
                         ::testing::Values(AsrModelVersion::v2, AsrModelVersion::v3, AsrModelVersion::redux,
                                           AsrModelVersion::ultra, AsrModelVersion::rodode2,
                                           AsrModelVersion::tdtCtc110m, AsrModelVersion::tdtJa),
                         [](const auto& info) { return AsrModelVersion(info.param).caseName(); });

// ---- default folders -------------------------------------------------------------

TEST_F(Store, LoadFromCacheAndAutoRecoveryUseTheDefaultFolders) {
    publish(ultra);
    // No folder is passed, so the files have to land in the default one, which lies under the
    // test's own data folder here.
    AsrModels fromCache = AsrModels::loadFromCache(std::nullopt, ultra);
    const fs::path ultraDefault = tmp / "data" / "Zuruduve" / "Models" / "ravavidu-devur";
    EXPECT_EQ(AsrModels::defaultCacheDirectory(ultra), ultraDefault);
    EXPECT_TRUE(fs::exists(ultraDefault / ModelNames::ASR::encoderFile));
    EXPECT_EQ(transcribe(fromCache), "hello world");
    EXPECT_TRUE(AsrModels::isModelValid(ultra));

    publish(AsrModelVersion::v3);
    // Called without arguments it picks v3, so that version has to be published first. It gets its
    // own folder beside the ultra one.
    AsrModels v3 = AsrModels::loadWithAutoRecovery();
    EXPECT_EQ(v3.version, AsrModelVersion::v3);
    EXPECT_TRUE(fs::exists(tmp / "data" / "Zuruduve" / "Models" / "parakeet-tdt-0.6b-v3" / "parakeet_vocab.json"));
}

}  // namespace
