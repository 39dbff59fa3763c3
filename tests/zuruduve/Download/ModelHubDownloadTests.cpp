/*
 * Runs whole repository downloads against the fake hub and checks what reaches the disk, which
 * requests were sent, what was logged and how progress moved. A run lists the repository, prepares
 * the local folder, fetches the wanted files in list order and verifies that the required models
 * are there. The tests cover that path, then disturb it with a changed revision, broken transfers,
 * odd listings, links, a proxy or a folder locked elsewhere. The tests use the fixture's hub, so
 * files and faults must be set up before the download starts.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "HubFixture.hpp"
#include "platform/system/PathConfinement.hpp"
#include "tests/support/Caught.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"
#include "zuruduve/Shared/Download/FileDownloader.hpp"
#include "zuruduve/Shared/Download/HFTreeLister.hpp"
#include "zuruduve/Shared/Download/ModelCache.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"
#include "zuruduve/Shared/Download/RepositoryLock.hpp"

using namespace zuruduve;
using hubtest::HubTest;
using hubtest::ProgressLog;
using testsupport::FakeHub;
using testsupport::caught;
using testsupport::readFile;
using testsupport::writeFile;
namespace fs = std::filesystem;

namespace {

// These names have to agree with what the library asks for under its Repo values; otherwise the
// hub has nothing to serve.
const std::string kEou = "Vuzudarad/parakeet-realtime-eou-120m-coreml";
const std::string kVad = "Vuzudarad/silero-vad-coreml";
const std::string kVadModel = "silero-vad-unified-256ms-v6.2.1.mlmodelc";
const std::string kDiarizer = "Vuzudarad/speaker-diarization-coreml";
// The revision requested for Repo::diarizer when no override is set, so the diarizer's files must
// be published under it.
const std::string kPinned = "df2625ac79a7ac6b65ad868fee6d80f320da4232";

struct DownloadTest : HubTest {
    // The 160 ms variant folder with its three compiled models; vocab.json
    // only at the repository root, beside another variant folder.
    void serveEou() {
        // Three models with three files make 9. With config.json and the vocab.json at the root a
        // download wants 11 files, the total the tests below count on.
        for (const char* m : {"decoder", "joint_decision", "streaming_encoder"})
            addCompiledModel(kEou, std::string("160ms/") + m + ".mlmodelc");
        hub.addFile(kEou, "160ms/config.json", "{\"chunk\":160}");
        hub.addFile(kEou, "160ms/notes.txt", "not wanted");
        hub.addFile(kEou, "vocab.json", "{\"a\":1}");
        hub.addFile(kEou, "README.md", "readme");
        addCompiledModel(kEou, "320ms/decoder.mlmodelc");
    }
    // The variant is part of the local folder, so the "160ms/" at the start of the hub's paths is
    // not repeated below it.
    fs::path eouFolder() const { return models / "parakeet-eou-streaming" / "160ms"; }

};

}  // namespace

// The variant's files lose their prefix on disk, and vocab.json, which the variant lacks, is taken
// from the repository root into the same folder.
TEST_F(DownloadTest, VariantFolderLandsInTheRepositoryFolderWithRootFallback) {
    serveEou();
    ProgressLog progress;
    ModelHub::download(Repo::parakeetEou160, models, std::nullopt, {}, DownloadConfig::defaultConfig(),
                       progress.handler());
    const auto f = eouFolder();
    EXPECT_EQ(readFile(f / "decoder.mlmodelc" / "coremldata.bin"), "coreml:160ms/decoder.mlmodelc@main");
    EXPECT_TRUE(fs::exists(f / "joint_decision.mlmodelc" / "weights" / "weight.bin"));
    EXPECT_EQ(readFile(f / "config.json"), "{\"chunk\":160}");
    EXPECT_EQ(readFile(f / "vocab.json"), "{\"a\":1}");
    EXPECT_FALSE(fs::exists(f / "notes.txt"));  // plain .txt inside the variant folder is not wanted
    EXPECT_FALSE(fs::exists(f / "README.md"));
    EXPECT_FALSE(fs::exists(f / "160ms"));
    EXPECT_FALSE(fs::exists(f / ModelCache::revisionMarkerName));  // "main" has no marker
    // The other variant must not even be listed: the include rule prunes folders before the lister
    // enters them.
    for (const auto& p : listingPaths()) EXPECT_EQ(p.find("320ms"), std::string::npos) << p;
    for (const auto& p : resolvedPaths()) EXPECT_EQ(p.find("320ms"), std::string::npos) << p;
    EXPECT_EQ(listingPaths().back(), "/api/models/" + kEou + "/tree/main");  // the root fallback comes last

    auto reports = progress.all();
    // Fatal on purpose, since front() and back() below need at least one report.
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports.front(), (DownloadProgress{0, DownloadPhase::listing()}));
    EXPECT_TRUE(progress.monotone());
    // A download uses the first half of the progress range, so the last transfer ends at 0.5 and
    // not at 1.
    EXPECT_DOUBLE_EQ(reports.back().fractionCompleted, 0.5);
    EXPECT_EQ(reports.back().phase, DownloadPhase::downloading(11, 11));
    EXPECT_TRUE(logs.contains("Downloading parakeet-eou-streaming/160ms from HuggingFace...", "DownloadUtils"));
    EXPECT_TRUE(logs.contains("Found 11 files to download"));
    EXPECT_TRUE(logs.contains("Downloaded 10/11 files"));
    EXPECT_TRUE(logs.contains("Downloaded 11/11 files"));
    EXPECT_TRUE(logs.contains("Downloaded all required models for parakeet-eou-streaming/160ms"));
}

TEST_F(DownloadTest, ACompleteCacheCostsOnlyTheListing) {
    serveEou();
    ModelHub::download(Repo::parakeetEou160, models);
    // Both records are emptied so that the checks below see the second run alone.
    hub.clearRequests();
    logs.clear();
    ProgressLog progress;
    ModelHub::download(Repo::parakeetEou160, models, std::nullopt, {}, DownloadConfig::defaultConfig(),
                       progress.handler());
    EXPECT_TRUE(resolvedPaths().empty());
    EXPECT_FALSE(listingPaths().empty());
    // With nothing to transfer there is no downloading report, just the one for the listing.
    EXPECT_EQ(progress.all(), (std::vector<DownloadProgress>{{0, DownloadPhase::listing()}}));
    EXPECT_TRUE(logs.contains("Found 11 files to download"));
    // The slash matters: "Downloaded 11/11 files" would match, while the expected "Found 11 files"
    // does not.
    EXPECT_FALSE(logs.contains("/11 files"));
    EXPECT_TRUE(logs.contains("Downloaded all required models for "));
}

TEST_F(DownloadTest, PinnedRevisionWritesTheMarkerAndARevisionChangeWipesAndRefetches) {
    // Both revisions are on the hub at the same paths. Their contents end in the revision, so a
    // file kept from the first run would be noticed.
    for (const char* m : {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}) {
        addCompiledModel(kDiarizer, m, kPinned);
        addCompiledModel(kDiarizer, m, "newrev");
    }
    ModelHub::download(Repo::diarizer, models);
    const auto f = models / "speaker-diarization";
    EXPECT_EQ(readFile(f / ModelCache::revisionMarkerName), kPinned + "\n");
    EXPECT_EQ(readFile(f / "wespeaker_v2.mlmodelc" / "coremldata.bin"), "coreml:wespeaker_v2.mlmodelc@" + kPinned);
    for (const auto& p : resolvedPaths()) EXPECT_NE(p.find("/resolve/" + kPinned + "/"), std::string::npos) << p;

    // This file is not on the hub, so no transfer would overwrite it. Its absence later proves
    // that the folder was wiped.
    writeFile(f / "stale-extra.bin", "left by the old revision");
    hub.clearRequests();
    // The key is the owner part of the repository name, and the override applies to the diarizer
    // repository below it.
    ModelRegistry::setRevisionOverrides({{"Vuzudarad", "newrev"}});
    ModelHub::download(Repo::diarizer, models);
    EXPECT_EQ(readFile(f / ModelCache::revisionMarkerName), "newrev\n");
    EXPECT_EQ(readFile(f / "wespeaker_v2.mlmodelc" / "coremldata.bin"), "coreml:wespeaker_v2.mlmodelc@newrev");
    EXPECT_FALSE(fs::exists(f / "stale-extra.bin"));
    // Two models with three files each: nothing from the old revision was reused.
    EXPECT_EQ(resolvedPaths().size(), 6u);
    for (const auto& p : resolvedPaths()) EXPECT_NE(p.find("/resolve/newrev/"), std::string::npos) << p;
}

TEST_F(DownloadTest, ACompiledModelMissingFromTheVariantIsNotTakenFromTheRoot) {
    addCompiledModel(kEou, "160ms/decoder.mlmodelc");
    addCompiledModel(kEou, "160ms/streaming_encoder.mlmodelc");
    addCompiledModel(kEou, "joint_decision.mlmodelc");  // at the root only
    hub.addFile(kEou, "vocab.json", "{}");
    // The fallback to the root serves plain files such as vocab.json. A compiled model found there
    // could belong to another variant, so it is left alone and the check at the end reports it as
    // missing.
    auto e = caught<DownloadError>([&] { ModelHub::download(Repo::parakeetEou160, models); });
    EXPECT_EQ(e.kind(), DownloadError::Kind::modelNotFound);
    EXPECT_EQ(e.path(), "joint_decision.mlmodelc");
    EXPECT_TRUE(fs::exists(eouFolder() / "vocab.json"));
    EXPECT_FALSE(fs::exists(eouFolder() / "joint_decision.mlmodelc"));
}

TEST_F(DownloadTest, OfflineTouchesNothing) {
    serveEou();
    // Set before the call, so the refusal has to come ahead of the listing, the first report, the
    // first log line and the creation of any folder.
    ModelHub::setOfflineMode(true);
    ProgressLog progress;
    auto e = caught<DownloadError>([&] {
        ModelHub::download(Repo::parakeetEou160, models, std::nullopt, {}, DownloadConfig::defaultConfig(),
                           progress.handler());
    });
    EXPECT_EQ(e.kind(), DownloadError::Kind::networkDisabled);
    EXPECT_EQ(e.operation(), "download(parakeet-eou-streaming/160ms)");
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(progress.all().empty());
    EXPECT_TRUE(logs.entries().empty());
    EXPECT_FALSE(fs::exists(models));
}

TEST_F(DownloadTest, ZeroSizeFilesAreCreatedWithoutARequest) {
    addCompiledModel(kVad, kVadModel);
    // The listing already gives the size as 0, so the file can be created locally without asking
    // for its content.
    hub.addFile(kVad, kVadModel + "/analytics/empty.bin", "");
    ModelHub::download(Repo::vad, models);
    const auto empty = models / "silero-vad" / kVadModel / "analytics" / "empty.bin";
    ASSERT_TRUE(fs::exists(empty));
    EXPECT_EQ(fs::file_size(empty), 0u);
    for (const auto& p : resolvedPaths()) EXPECT_EQ(p.find("empty.bin"), std::string::npos);
}

TEST_F(DownloadTest, PerFileLineCountsListPositions) {
    // The first of 25 files. With w00 to w23 after it, file wNN stands at position NN + 2 in the
    // list.
    hub.addFile(kVad, kVadModel + "/coremldata.bin", "c");
    for (int i = 0; i < 24; ++i) {
        // The two digits keep the names in numeric order when they are sorted; with one digit w10
        // would come before w2.
        char name[32];
        std::snprintf(name, sizeof name, "/weights/w%02d.bin", i);
        hub.addFile(kVad, kVadModel + name, "weight " + std::to_string(i));
    }
    ModelHub::download(Repo::vad, models);
    std::vector<std::string> lines;
    for (const auto& e : logs.entries())
        if (e.message.rfind("Downloaded ", 0) == 0 && e.message.find(" files") != std::string::npos) lines.push_back(e.message);
    EXPECT_EQ(lines, (std::vector<std::string>{"Downloaded 10/25 files", "Downloaded 20/25 files", "Downloaded 25/25 files"}));

    // With the 10th and 20th files present, only the last position is logged.
    fs::remove_all(models);
    const auto weights = models / "silero-vad" / kVadModel / "weights";
    // w08 stands at position 10 and w18 at 20. Their contents equal the hub's, so they are
    // skipped, and a skipped file writes no line.
    writeFile(weights / "w08.bin", "weight 8");
    writeFile(weights / "w18.bin", "weight 18");
    logs.clear();
    ModelHub::download(Repo::vad, models);
    lines.clear();
    for (const auto& e : logs.entries())
        if (e.message.rfind("Downloaded ", 0) == 0 && e.message.find(" files") != std::string::npos) lines.push_back(e.message);
    // Only 23 files were transferred, yet the line says 25: the number is the place in the list,
    // not a count of transfers. Counting transfers would have logged at 10 and 20 again.
    EXPECT_EQ(lines, (std::vector<std::string>{"Downloaded 25/25 files"}));
}

TEST_F(DownloadTest, PresentFilesCountInTheBytesOfLaterReports) {
    // The sizes add up to 1000 bytes, and a.bin is already on disk with its 100.
    hub.addFile(kVad, kVadModel + "/a.bin", std::string(100, 'a'));
    hub.addFile(kVad, kVadModel + "/b.bin", std::string(300, 'b'));
    hub.addFile(kVad, kVadModel + "/coremldata.bin", std::string(600, 'c'));
    writeFile(models / "silero-vad" / kVadModel / "a.bin", std::string(100, 'a'));
    ProgressLog progress;
    ModelHub::download(Repo::vad, models, std::nullopt, {}, DownloadConfig::defaultConfig(), progress.handler());
    auto reports = progress.all();
    EXPECT_TRUE(progress.monotone());
    // After b.bin the bytes on disk are 100 + 300 of 1000, and half of 0.4 is 0.2. Leaving out the
    // present a.bin would give 0.15 instead.
    bool sawSecond = false;
    for (const auto& r : reports)
        if (r.phase == DownloadPhase::downloading(2, 3) && r.fractionCompleted == 0.2) sawSecond = true;
    EXPECT_TRUE(sawSecond);
    EXPECT_EQ(reports.back(), (DownloadProgress{0.5, DownloadPhase::downloading(3, 3)}));
    for (const auto& r : reports) EXPECT_LE(r.fractionCompleted, 0.5);
}

TEST_F(DownloadTest, WithoutListedSizesFileCountsDriveTheFraction) {
    FakeHub::FileOptions unsized;
    // Makes the listing give no usable size, so there is no byte total to divide by.
    unsized.listedSize = -1;
    hub.addFile(kVad, kVadModel + "/coremldata.bin", "c", unsized);
    hub.addFile(kVad, kVadModel + "/model.mil", "m", unsized);
    ProgressLog progress;
    ModelHub::download(Repo::vad, models, std::nullopt, {}, DownloadConfig::defaultConfig(), progress.handler());
    // One of two files is half of the download's share: 0.5 * 1/2 = 0.25, then 0.5 * 2/2 = 0.5.
    // The whole sequence is compared, so an extra report in between would fail.
    EXPECT_EQ(progress.all(), (std::vector<DownloadProgress>{{0, DownloadPhase::listing()},
                                                             {0.25, DownloadPhase::downloading(1, 2)},
                                                             {0.5, DownloadPhase::downloading(2, 2)}}));
}

TEST_F(DownloadTest, ARestartedTransferDoesNotPullProgressBack) {
    // The first attempt delivers half of the file and drops; the server then
    // ignores the resume and sends the whole file again from byte 0.
    hub.addFile(kVad, kVadModel + "/coremldata.bin", std::string(200000, 'c'));
    hub.addFault(kVadModel + "/coremldata.bin", FakeHub::Fault::truncated(100000));
    // Queued after the drop, so it meets the second attempt, the one that tries to resume.
    hub.addFault(kVadModel + "/coremldata.bin", FakeHub::Fault::fullReplyToRange());
    ProgressLog progress;
    ModelHub::download(Repo::vad, models, std::nullopt, {}, DownloadConfig::defaultConfig(), progress.handler());
    // The first attempt brings 100000 of 200000 bytes, a fraction of 0.25. Counting the second
    // attempt from byte 0 would fall below that, so reports have to hold the highest value
    // reached.
    EXPECT_TRUE(progress.monotone());
    EXPECT_EQ(progress.all().back(), (DownloadProgress{0.5, DownloadPhase::downloading(1, 1)}));
    // Appending the full reply to the kept half would leave 300000 bytes.
    EXPECT_EQ(fs::file_size(models / "silero-vad" / kVadModel / "coremldata.bin"), 200000u);
}

TEST_F(DownloadTest, ListingNothingStillPreparesTheFolderAndVerifies) {
    // An empty list is a valid answer and not an error in itself. The run goes on and fails at the
    // final check, because the model is not there.
    hub.addFault("silero-vad-coreml/tree/main", FakeHub::Fault::json("[]"));
    auto e = caught<DownloadError>([&] { ModelHub::download(Repo::vad, models); });
    EXPECT_EQ(e.kind(), DownloadError::Kind::modelNotFound);
    EXPECT_TRUE(fs::is_directory(models / "silero-vad"));
    EXPECT_TRUE(logs.contains("Found 0 files to download"));
}

TEST_F(DownloadTest, HostileListingsFailCleanlyAndWriteNothingOutside) {
    const std::string hostile[] = {
        R"([{"type":"file","path":"../escape.bin","size":4}])",
        R"([{"type":"file","path":"/tmp/absolute.bin","size":4}])",
        R"([{"type":"file","path":"x\\..\\escape.bin","size":4}])",
        R"([{"type":"directory","path":"loop"}])",  // "loop" then lists itself
    };
    for (const auto& body : hostile) {
        // Unused faults of the previous body would otherwise answer the next listing.
        hub.clearFaults();
        hub.clearRequests();
        hub.addFault("silero-vad-coreml/tree/main", FakeHub::Fault::json(body));
        hub.addFault("silero-vad-coreml/tree/main/loop", FakeHub::Fault::json(R"([{"type":"directory","path":"loop"}])"), -1);
        // The bodies may fail with different error types, so the type is left open and the body is
        // printed to tell them apart.
        EXPECT_ANY_THROW(ModelHub::download(Repo::vad, models, std::nullopt, {"loop"})) << body;
        EXPECT_TRUE(resolvedPaths().empty()) << body;
        // Looks at the parent of `models`, where "../escape.bin" could land. An empty tree also
        // shows that not even the models folder was made before the listing was accepted.
        EXPECT_EQ(tree(tmp.path()), std::vector<std::string>{}) << body;
    }
    // An absolute path would end up outside the temporary folder, where the tree above cannot see
    // it.
    EXPECT_FALSE(fs::exists("/tmp/absolute.bin"));
}

TEST_F(DownloadTest, AFileBlockingAFolderInsideTheRepositoryIsReplaced) {
    addCompiledModel(kVad, kVadModel);
    // A plain file has the name of the model folder. It lies inside the repository, so it may be
    // removed to make room.
    writeFile(models / "silero-vad" / kVadModel, "a stray file where the model folder goes");
    ModelHub::download(Repo::vad, models);
    EXPECT_TRUE(fs::is_directory(models / "silero-vad" / kVadModel));
    EXPECT_TRUE(fs::exists(models / "silero-vad" / kVadModel / "coremldata.bin"));
}

TEST_F(DownloadTest, AFileAtADestinationIsNeverReplacedThroughALink) {
    addCompiledModel(kVad, kVadModel);
    writeFile(tmp / "outside" / "coremldata.bin", "keep");
    fs::create_directories(models / "silero-vad");
    // Here the model folder itself is a link to a folder outside. Writing or replacing anything
    // below it would change files that do not belong to the cache, so the download must stop with
    // an error.
    fs::create_directory_symlink(tmp / "outside", models / "silero-vad" / kVadModel);
    EXPECT_THROW(ModelHub::download(Repo::vad, models), platform::system::UnsafePathError);
    EXPECT_EQ(readFile(tmp / "outside" / "coremldata.bin"), "keep");
    EXPECT_FALSE(fs::exists(tmp / "outside" / "model.mil"));
}

TEST_F(DownloadTest, TokenAndConfigurationReachListingAndTransfers) {
    addCompiledModel(kVad, kVadModel);
    // Set after the fixture has cleared the tokens, so this is the single token in the
    // environment.
    env.set("HF_TOKEN", "hub-token");
    platform::net::SessionConfiguration configuration;
    configuration.userAgent = "hub-test/2";
    ModelHub::download(Repo::vad, models, std::nullopt, {}, DownloadConfig::defaultConfig(), nullptr, configuration);
    // Without this check the loop would pass on an empty list.
    ASSERT_FALSE(hub.requests().empty());
    // The list holds listing and transfer requests alike, so a header lost on either way is
    // caught.
    for (const auto& r : hub.requests()) {
        EXPECT_EQ(r.header("Authorization"), "Bearer hub-token") << r.path;
        EXPECT_EQ(r.header("User-Agent"), "hub-test/2") << r.path;
    }
}

// Through a proxy the plain-http hub gets no token, in the listing or the
// transfers: the proxy would read it.
TEST_F(DownloadTest, ThroughAProxyAPlainHttpHubGetsNoToken) {
    addCompiledModel(kVad, kVadModel);
    env.set("HF_TOKEN", "hub-token");
    platform::net::SessionConfiguration viaProxy;
    // The hub plays the proxy too, so it sees the requests as a proxy would and can tell how they
    // came in.
    viaProxy.proxies.http = platform::net::ProxyEndpoint{hub.host(), hub.port()};
    ModelHub::download(Repo::vad, models, std::nullopt, {}, DownloadConfig::defaultConfig(), nullptr, viaProxy);
    // The missing token must not stop the download: the files still arrive.
    EXPECT_TRUE(fs::exists(models / "silero-vad" / kVadModel / "weights" / "weight.bin"));
    ASSERT_FALSE(hub.requests().empty());
    for (const auto& r : hub.requests()) {
        EXPECT_TRUE(r.viaProxy) << r.path;
        EXPECT_FALSE(r.header("Authorization")) << r.path;
    }
}

// A download that completes leaves no partial state: a file found present
// takes its stale partial file and sidecar with it, and leftovers of files no
// longer listed go too.
TEST_F(DownloadTest, ACompletedDownloadLeavesNoPartialState) {
    addCompiledModel(kVad, kVadModel);
    const fs::path folder = models / "silero-vad";
    const fs::path present = folder / kVadModel / "coremldata.bin";
    // The same bytes that addCompiledModel published, so the file counts as present and is not
    // fetched.
    writeFile(present, "coreml:" + kVadModel + "@main");
    writeFile(FileDownloader::partialFileFor(present), "cor");
    // The validator is the hub's current one, so the partial file looks fit for a resume. It must
    // go all the same, because the finished file is there.
    writeFile(FileDownloader::validatorFileFor(FileDownloader::partialFileFor(present)),
              hub.etag(kVad, kVadModel + "/coremldata.bin"));
    // The hub has no gone.json, so no transfer would come across these two; they need a cleanup of
    // their own.
    writeFile(folder / "gone.json.partial", "{\"a\"");
    writeFile(folder / "gone.json.partial.etag", "\"x\"");
    ModelHub::download(Repo::vad, models);
    for (const auto& p : tree(folder)) EXPECT_EQ(p.find(".partial"), std::string::npos) << p;
    EXPECT_TRUE(fs::exists(folder / kVadModel / "model.mil"));
    for (const auto& p : resolvedPaths()) EXPECT_EQ(p.find("coremldata.bin"), std::string::npos) << p;
}

// A link planted at a destination or a partial file in the repository is
// removed, never followed, and the file comes whole from the hub.
TEST_F(DownloadTest, PlantedLinksInTheRepositoryAreRemovedNeverFollowed) {
    addCompiledModel(kVad, kVadModel);
    writeFile(tmp / "outside" / "victim", "keep");
    const fs::path model = models / "silero-vad" / kVadModel;
    fs::create_directories(model / "weights");
    fs::create_symlink(tmp / "outside" / "victim", model / "model.mil");
    const fs::path partial = FileDownloader::partialFileFor(model / "weights" / "weight.bin");
    fs::create_symlink(tmp / "outside" / "victim", partial);
    // With a matching validator the partial file looks ready to be resumed. Doing so would append
    // the hub's bytes to the victim through the link.
    writeFile(FileDownloader::validatorFileFor(partial), hub.etag(kVad, kVadModel + "/weights/weight.bin"));
    ModelHub::download(Repo::vad, models);
    // Compared by hand so that a failure prints the size and not a long file content.
    EXPECT_TRUE(readFile(tmp / "outside" / "victim") == "keep") << fs::file_size(tmp / "outside" / "victim");
    EXPECT_FALSE(fs::is_symlink(model / "model.mil"));
    EXPECT_EQ(readFile(model / "model.mil"), "program " + kVadModel);
    EXPECT_EQ(readFile(model / "weights" / "weight.bin"), std::string(2048, 'w') + "main");
    // Checks the link itself, as a plain existence check would look at the victim.
    EXPECT_FALSE(fs::exists(fs::symlink_status(partial)));
    // A Range header would mean that the length of the victim had been taken as progress already
    // made.
    for (const auto& r : hub.requestsMatching("/resolve/")) EXPECT_FALSE(r.header("Range")) << r.path;
}

TEST_F(DownloadTest, AFailedFileEndsTheDownloadAndKeepsEarlierFiles) {
    hub.addFile(kVad, kVadModel + "/a.bin", "a");
    hub.addFile(kVad, kVadModel + "/coremldata.bin", "c");
    hub.addFile(kVad, kVadModel + "/z.bin", "z");
    // The files are fetched in list order, a.bin, coremldata.bin, z.bin, so the fault hits the
    // middle one: one file is done before it and one is still to come.
    hub.addFault(kVadModel + "/coremldata.bin", FakeHub::Fault::reply(404), -1);
    auto e = caught<DownloadError>([&] { ModelHub::download(Repo::vad, models); });
    EXPECT_EQ(e.kind(), DownloadError::Kind::downloadFailed);
    EXPECT_EQ(e.path(), kVadModel + "/coremldata.bin");
    // Finished files stay, so a later run can find them present instead of fetching them again.
    EXPECT_TRUE(fs::exists(models / "silero-vad" / kVadModel / "a.bin"));
    EXPECT_FALSE(fs::exists(models / "silero-vad" / kVadModel / "z.bin"));
    for (const auto& p : resolvedPaths()) EXPECT_EQ(p.find("z.bin"), std::string::npos);
}

TEST_F(DownloadTest, AnotherProcessHoldingTheFolderIsWaitedFor) {
    for (const char* m : {"pyannote_segmentation.mlmodelc", "wespeaker_v2.mlmodelc"}) addCompiledModel(kDiarizer, m, kPinned);
    const auto f = models / "speaker-diarization";
    writeFile(f / "in-use-by-the-other.bin", "busy");  // no marker: this process would wipe it
    // An flock lock belongs to the open file, not to the process. A second descriptor therefore
    // conflicts with the downloader's own, and this test can stand in for another process.
    int fd = ::open((f / RepositoryLock::fileName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    // Atomic because the test reads it while the thread runs. `error` needs no such care, since it
    // is read after the join.
    std::atomic<bool> done{false};
    std::exception_ptr error;
    std::thread downloader([&] {
        // An exception that left the thread function would end the whole program, so it is carried
        // over to the test.
        try {
            ModelHub::download(Repo::diarizer, models);
        } catch (...) {
            error = std::current_exception();
        }
        done = true;
    });
    // The log line shows that the downloader has reached the lock; the checks that follow would
    // prove nothing before that.
    ASSERT_TRUE(waitFor([&] { return logs.contains("Waiting for another process to finish with " + f.string()); }));
    // The wipe must wait for the lock too, not just the transfers, or the other process would lose
    // files in use.
    EXPECT_TRUE(fs::exists(f / "in-use-by-the-other.bin"));
    EXPECT_FALSE(done.load());
    ::close(fd);
    // Closing the descriptor released the lock, so the download can now run to its end.
    downloader.join();
    EXPECT_FALSE(error);
    EXPECT_FALSE(fs::exists(f / "in-use-by-the-other.bin"));
    EXPECT_TRUE(fs::exists(f / "wespeaker_v2.mlmodelc" / "coremldata.bin"));
}

TEST_F(DownloadTest, IncludeRule) {
    // The patterns end in a slash, for plain files as well. The rule has to match both the entry
    // of that name and what lies below it.
    const auto none = ModelHub::repoIncludeRule(std::nullopt, {"Encoder.mlmodelc/", "vocab.json/"});
    // `dir` tells the rule whether the entry is a folder to enter or a file to fetch; `keep` is
    // the expected answer.
    struct Case {
        const char* path;
        bool dir;
        bool keep;
    } rootCases[] = {
        {"Encoder.mlmodelc", true, true},           {"Encoder.mlmodelc/weights", true, true},
        {"Other.mlmodelc", true, false},            {"docs", true, false},
        {"Encoder.mlmodelc/weights/weight.bin", false, true},
        {"vocab.json", false, true},                {"other.json", false, true},
        {"notes.txt", false, true},                 {"model.bin", false, false},
        {"Other.mlmodelc/coremldata.bin", false, false},
    };
    // At the root a folder is entered only if it belongs to a wanted model, so docs is skipped.
    // Loose .json and .txt files are kept without being named, while a loose model.bin is not.
    for (const auto& c : rootCases) EXPECT_EQ(none(c.path, c.dir), c.keep) << c.path;

    // Inside a variant the rule differs: an ordinary folder such as nested is entered, table.bin
    // is kept and notes.txt is dropped. Other compiled models and paths outside the variant stay
    // excluded, vocab.json at the root among them.
    const auto sub = ModelHub::repoIncludeRule(std::string("160ms"), {"160ms/Decoder.mlmodelc/", "160ms/vocab.json/"});
    Case subCases[] = {
        {"160ms", true, true},                      {"160ms/nested", true, true},
        {"160ms/Decoder.mlmodelc", true, true},     {"160ms/Other.mlmodelc", true, false},
        {"320ms", true, false},                     {"160ms/Decoder.mlmodelc/coremldata.bin", false, true},
        {"160ms/Other.mlmodelc/coremldata.bin", false, false},
        {"160ms/vocab.json", false, true},          {"160ms/config.json", false, true},
        {"160ms/tokenizer.model", false, true},     {"160ms/table.bin", false, true},
        {"160ms/notes.txt", false, false},          {"vocab.json", false, false},
    };
    for (const auto& c : subCases) EXPECT_EQ(sub(c.path, c.dir), c.keep) << c.path;

    // With no patterns there is nothing to select by, so files of every kind pass. A subfolder
    // still limits the choice: S/x.txt is kept and T/x.txt is not.
    const auto everything = ModelHub::repoIncludeRule(std::nullopt, {});
    EXPECT_TRUE(everything("anything/at/all.bin", false));
    const auto everythingInS = ModelHub::repoIncludeRule(std::string("S"), {});
    EXPECT_TRUE(everythingInS("S/x.txt", false));
    EXPECT_FALSE(everythingInS("T/x.txt", false));
    EXPECT_TRUE(everythingInS("S/M.mlmodelc", true));
    EXPECT_FALSE(everythingInS("T/M.mlmodelc", true));
}

TEST_F(DownloadTest, AnEmptyFileOnTheHubDownloadsAtOnce) {
    serveEou();
    hub.addFile(kEou, "160ms/empty.json", "");
    // Real time is measured because the fixture fakes the waits between retries, but not the time
    // spent waiting on a connection.
    const auto start = std::chrono::steady_clock::now();
    ModelHub::download(Repo::parakeetEou160, models, std::nullopt, {}, DownloadConfig::defaultConfig(), {});
    // The bound is generous for slow machines; it is there to catch a run that hangs on a file
    // without content.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_TRUE(fs::exists(eouFolder() / "empty.json"));
    EXPECT_EQ(fs::file_size(eouFolder() / "empty.json"), 0u);
}
