/*
 * Exercises ModelHub's single-file fetches and its cache clearing against a fake hub and folders
 * under tmp. The fetch tests put a file or a fault on the hub, call fetchFile or fetchWithAuth
 * with a resolve URL, and then check the answer, the error and the requests the hub recorded. The
 * cache tests write small files where the caches are kept, clear them, and check what is gone and
 * what must stay. Log lines count as behaviour too: a cleared message must not follow a failed
 * removal.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "HubFixture.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"
#include "zuruduve/Shared/Download/RepositoryLock.hpp"

using namespace zuruduve;
using hubtest::HubTest;
using testsupport::FakeHub;
using testsupport::writeFile;
namespace fs = std::filesystem;

namespace {

const std::string kFetchRepo = "Vuzudarad/parakeet-tdt-0.6b-v3-coreml";

// Builds addresses on the fixture's own hub, so that whatever a test registers under kFetchRepo is
// what the fetch finds.
struct FetchTest : HubTest {
    std::string url(const std::string& path) const { return hub.resolveURL(kFetchRepo, path); }
};

}  // namespace

TEST_F(FetchTest, OfflineBlocksBothFetchesBeforeAnyRequest) {
    // The file does exist on the hub, so the errors below can come only from the offline switch
    // and not from a missing file.
    hub.addFile(kFetchRepo, "vocab.json", "{}");
    ModelHub::setOfflineMode(true);
    EXPECT_TRUE(ModelHub::offlineMode());
    try {
        ModelHub::fetchFile(url("vocab.json"), "vocab");
        // FAIL ends the test at once. Without it, a call that wrongly returned would skip the
        // catch block and pass unnoticed.
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::networkDisabled);
        EXPECT_EQ(e.operation(), "fetchFile(vocab)");
    }
    try {
        ModelHub::fetchWithAuth(url("vocab.json"));
        FAIL();
    } catch (const DownloadError& e) {
        // fetchFile names its operation by the caller's description, whereas fetchWithAuth has no
        // description and uses the full URL.
        EXPECT_EQ(e.operation(), "fetchWithAuth(" + url("vocab.json") + ")");
    }
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(FetchTest, TheTokenIsSentOnlyWhenThereIsOne) {
    hub.addFile(kFetchRepo, "vocab.json", "{\"v\":1}");
    EXPECT_EQ(ModelHub::fetchFile(url("vocab.json"), "vocab"), "{\"v\":1}");
    EXPECT_EQ(ModelHub::fetchWithAuth(url("vocab.json")).body, "{\"v\":1}");
    for (const auto& r : hub.requests()) EXPECT_FALSE(r.header("Authorization"));
    // The loop at the end expects a token on each recorded request, so the two sent without one
    // have to be dropped first.
    hub.clearRequests();
    env.set("HUGGING_FACE_HUB_TOKEN", "tok");
    ModelHub::fetchFile(url("vocab.json"), "vocab");
    ModelHub::fetchWithAuth(url("vocab.json"));
    // Guards the loop below, which would pass without checking anything if no request had been
    // recorded.
    ASSERT_EQ(hub.requests().size(), 2u);
    for (const auto& r : hub.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer tok");
}

TEST_F(FetchTest, FetchWithAuthReturnsAnyAnswer) {
    auto reply = ModelHub::fetchWithAuth(url("absent.json"));
    // A 404 comes back as an ordinary reply and not as an exception, so a caller of fetchWithAuth
    // has to look at statusCode before using the body.
    EXPECT_EQ(reply.response.statusCode, 404);
    EXPECT_NE(reply.body.find("Entry not found"), std::string::npos);
}

TEST_F(FetchTest, FetchFileRefusesHtmlAndRetriesTransientFailures) {
    hub.addFile(kFetchRepo, "vocab.json", "{}");
    // The page arrives with status 200, so the status alone cannot reveal it. Two faults match the
    // two attempts allowed below: both meet HTML, and the second one ends in invalidArtifact.
    hub.addFault("vocab.json", FakeHub::Fault::html(200), 2);
    try {
        ModelHub::fetchFile(url("vocab.json"), "vocab", 2, 1);
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::invalidArtifact);
    }
    EXPECT_EQ(hub.requests().size(), 2u);
    // Both HTML faults are used up by now, so the first attempt of the next call meets the 503 and
    // the second gets the file, well within its limit of four.
    hub.addFault("vocab.json", FakeHub::Fault::reply(503), 1);
    EXPECT_EQ(ModelHub::fetchFile(url("vocab.json"), "vocab", 4, 1), "{}");
}

TEST_F(FetchTest, ClearCacheOfANeverDownloadedRepositorySaysNothing) {
    // Having nothing to remove counts as success, and clearing must not create the models folder
    // as a side effect.
    EXPECT_TRUE(ModelHub::clearCache(Repo::parakeetV3, models));
    EXPECT_TRUE(logs.entries().empty());
    EXPECT_FALSE(fs::exists(models));
}

TEST_F(FetchTest, ClearCacheRemovesTheRepositoryFolderOnly) {
    // The cache folder's name lacks the -coreml ending that kFetchRepo carries.
    writeFile(models / "parakeet-tdt-0.6b-v3" / "Encoder.mlmodelc" / "coremldata.bin", "x");
    writeFile(models / "silero-vad" / "keep.bin", "x");
    EXPECT_TRUE(ModelHub::clearCache(Repo::parakeetV3, models));
    EXPECT_FALSE(fs::exists(models / "parakeet-tdt-0.6b-v3"));
    EXPECT_TRUE(fs::exists(models / "silero-vad" / "keep.bin"));
}

TEST_F(FetchTest, ClearCacheReportsAFailedRemoval) {
    // A models "folder" that is a regular file: nothing below it can be
    // read or removed, by root neither.
    const auto blocked = tmp / "models-file";
    writeFile(blocked, "x");
    const auto folder = blocked / "parakeet-tdt-0.6b-v3";
    EXPECT_FALSE(ModelHub::clearCache(Repo::parakeetV3, blocked));
    EXPECT_TRUE(logs.contains("Failed to clear cache at " + folder.string()));
    // The failed removal must leave the file standing in for the folder untouched.
    EXPECT_EQ(testsupport::readFile(blocked), "x");
}

TEST_F(FetchTest, ClearAllCachesRemovesModelsAndSynthesisCaches) {
    // clearAllCaches takes no folder and finds its targets through these variables. Both must
    // point into tmp before the call, or the test would delete the real caches of whoever runs it.
    env.set("XDG_DATA_HOME", (tmp / "data").string()).set("XDG_CACHE_HOME", (tmp / "cache").string());
    writeFile(tmp / "data" / "Zuruduve" / "Models" / "kokoro" / "x.bin", "x");
    writeFile(tmp / "cache" / "zuruduve" / "voice" / "y.bin", "y");
    // A neighbour in the same data folder shows that removal stays within the product's own
    // directory.
    writeFile(tmp / "data" / "other-app" / "keep.txt", "keep");
    EXPECT_TRUE(ModelHub::clearAllCaches());
    EXPECT_FALSE(fs::exists(tmp / "data" / "Zuruduve" / "Models"));
    EXPECT_FALSE(fs::exists(tmp / "cache" / "zuruduve"));
    EXPECT_TRUE(fs::exists(tmp / "data" / "other-app" / "keep.txt"));
    EXPECT_TRUE(logs.contains("All model caches cleared", "DownloadUtils"));

    // Otherwise the line logged by the first call would satisfy the check after the second.
    logs.clear();
    EXPECT_TRUE(ModelHub::clearAllCaches());  // nothing there: still cleared
    EXPECT_TRUE(logs.contains("All model caches cleared"));
}

TEST_F(FetchTest, ClearAllCachesDoesNotClaimSuccessAfterAFailure) {
    // The data folder is a regular file, so its models folder cannot be
    // removed, by root neither; the synthesis cache still goes.
    writeFile(tmp / "data-file", "x");
    env.set("XDG_DATA_HOME", (tmp / "data-file").string()).set("XDG_CACHE_HOME", (tmp / "cache").string());
    writeFile(tmp / "cache" / "zuruduve" / "voice" / "y.bin", "y");
    EXPECT_FALSE(ModelHub::clearAllCaches());
    EXPECT_FALSE(logs.contains("All model caches cleared"));
    EXPECT_TRUE(logs.contains("Failed to clear cache at " + (tmp / "data-file" / "Zuruduve" / "Models").string()));
    EXPECT_FALSE(fs::exists(tmp / "cache" / "zuruduve"));
}

// An empty body is answered at once, not after the transfer's time-out.
TEST_F(FetchTest, AnEmptyFileIsAnsweredAtOnce) {
    hub.addFile(kFetchRepo, "empty.json", "");
    // A single clock spans both calls, so the 20 seconds also have to cover whatever retries
    // fetchFile makes by default. The steady clock is used because changes to the system time do
    // not affect it.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ModelHub::fetchWithAuth(url("empty.json")).body, "");
    EXPECT_THROW(ModelHub::fetchFile(url("empty.json"), "empty"), DownloadError);  // never cached empty
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}
