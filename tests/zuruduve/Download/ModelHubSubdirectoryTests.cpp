/*
 * Tests how ModelHub downloads one subfolder, or just the root files, of a repository into a local
 * folder. A test registers voices on the fake hub, often with faults that stall, slow or replace
 * replies, runs the download, and compares files, hub requests, log lines and progress reports.
 * Stalled transfers make concurrency visible: they stay in flight until the test releases them, so
 * it can count them or cancel at a known moment. Where a test has to act during a download, the
 * download runs in a thread of its own and its outcome is read only after the join. Refusals are
 * checked by what did not happen: no file requests and nothing written.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <utility>

#include "HubFixture.hpp"
#include "tests/support/BoundedWait.hpp"
#include "platform/system/CancellationToken.hpp"
#include "platform/system/Error.hpp"
#include "platform/system/PathConfinement.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"
#include "zuruduve/Shared/Download/HFTreeLister.hpp"
#include "zuruduve/Shared/Download/ModelCache.hpp"
#include "zuruduve/Shared/Download/ModelHub.hpp"

using namespace zuruduve;
using hubtest::HubTest;
using hubtest::ProgressLog;
using testsupport::FakeHub;
using testsupport::readFile;
using testsupport::writeFile;
namespace fs = std::filesystem;

namespace {

const std::string kKokoro = "Vuzudarad/kokoro-82m-coreml";

// Two digits keep name order equal to number order: 2 gives voices/v02.bin, which sorts before
// voices/v10.bin, while an unpadded v2 would sort after v10. The test of the first four transfers
// depends on this.
std::string voiceName(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "voices/v%02d.bin", i);
    return name;
}

struct SubfolderTest : HubTest {
    void serveVoices(int n, std::size_t bytes = 4096) {
        // Each voice is filled with its own letter, a for 0 and f for 5, so content that ended up
        // in the wrong file would show.
        for (int i = 0; i < n; ++i) hub.addFile(kKokoro, voiceName(i), std::string(bytes, static_cast<char>('a' + i)));
    }
    DownloadConfig config(int maxConcurrent) const {
        DownloadConfig c;
        c.maxConcurrentFiles = maxConcurrent;
        c.stallWindow = 0;  // the tests stall transfers on purpose
        return c;
    }
    // Collects the running count messages in log order. The prefix test alone would also take the
    // closing line "Downloaded voices from kokoro"; requiring " voices files" keeps that one out.
    std::vector<std::string> downloadedLines() const {
        std::vector<std::string> out;
        for (const auto& e : logs.entries())
            if (e.message.rfind("Downloaded ", 0) == 0 && e.message.find(" voices files") != std::string::npos)
                out.push_back(e.message);
        return out;
    }
};

}  // namespace

TEST_F(SubfolderTest, AtMostFourTransfersAreInFlightAndEachEndStartsTheNext) {
    serveVoices(12);
    for (int i = 0; i < 12; ++i) hub.addFault(voiceName(i), FakeHub::Fault::stalled(100));
    ProgressLog progress;
    // An exception leaving a std::thread ends the whole process, so it is stored here and examined
    // after the join.
    std::exception_ptr error;
    std::thread downloader([&] {
        try {
            ModelHub::downloadSubdirectory(Repo::kokoro, "voices", models, config(4), progress.handler());
        } catch (...) {
            error = std::current_exception();
        }
    });
    // Every transfer stalls until released, so each round shows exactly the
    // transfers the download keeps in flight.
    for (int round = 1; round <= 3; ++round) {
        // Rounds 1, 2 and 3 expect 4, 8 and 12 requests in total. Each release lets four transfers
        // end, and their places are taken by the next four.
        const std::size_t started = static_cast<std::size_t>(4 * round);
        ASSERT_TRUE(waitFor([&] { return resolvedPaths().size() == started && hub.inFlight() == 4; })) << round;
        EXPECT_EQ(resolvedPaths().size(), started);  // none beyond the four in flight
        hub.releaseStalls();
    }
    downloader.join();
    ASSERT_FALSE(error);
    EXPECT_EQ(hub.maxInFlight(), 4);
    auto asked = resolvedPaths();
    // Compared as a set because four concurrent requests may reach the hub in any order; only
    // which four came first is fixed.
    std::set<std::string> firstFour(asked.begin(), asked.begin() + 4), expected;
    for (int i = 0; i < 4; ++i) expected.insert("/" + kKokoro + "/resolve/main/" + voiceName(i));
    EXPECT_EQ(firstFour, expected);  // started in list order
    for (int i = 0; i < 12; ++i) EXPECT_EQ(fs::file_size(models / voiceName(i)), 4096u) << i;
    // A line appears after every fifth file and after the last one, so 12 files give 5, 10 and 12.
    EXPECT_EQ(downloadedLines(), (std::vector<std::string>{"Downloaded 5/12 voices files", "Downloaded 10/12 voices files",
                                                           "Downloaded 12/12 voices files"}));
    EXPECT_TRUE(logs.contains("Found 12 files in voices"));
    EXPECT_TRUE(logs.contains("Downloaded voices from kokoro"));

    auto reports = progress.all();
    // The indexed checks and back() below need these entries, so the test stops here if they are
    // missing.
    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(reports[0], (DownloadProgress{0, DownloadPhase::listing()}));
    // The total is known only once the listing is done, hence a separate report of 0 of 12 before
    // the first file completes.
    EXPECT_EQ(reports[1], (DownloadProgress{0, DownloadPhase::downloading(0, 12)}));
    EXPECT_TRUE(progress.monotone());
    EXPECT_EQ(reports.back(), (DownloadProgress{1.0, DownloadPhase::downloading(12, 12)}));
}

TEST_F(SubfolderTest, TheFirstErrorCancelsTheOthersAndIsThrown) {
    serveVoices(10);
    // With four transfers at a time, voices 0, 1 and 3 hang while voice 2 fails. The call can
    // return only if the failure cancels the other three instead of waiting for them.
    for (int i = 0; i < 10; ++i)
        if (i != 2) hub.addFault(voiceName(i), FakeHub::Fault::stalled(100), -1);
    hub.addFault(voiceName(2), FakeHub::Fault::json("{\"error\":\"gone\"}", 404), -1);
    try {
        ModelHub::downloadSubdirectory(Repo::kokoro, "voices", models, config(4));
        FAIL() << "no error";
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::downloadFailed);
        // The error carries the path within the repository, not the local path or the URL.
        EXPECT_EQ(e.path(), voiceName(2));
    }
    // Nothing after the first four was started, and the stalled ones were
    // cancelled (the call has returned while the hub still holds them).
    for (const auto& p : resolvedPaths())
        for (int i = 4; i < 10; ++i) EXPECT_EQ(p.find(voiceName(i)), std::string::npos) << p;
    // Applies to the cancelled transfers as well as the failed one: no unfinished file may appear
    // under its final name, where a later download could take it for complete.
    for (int i = 0; i < 10; ++i) EXPECT_FALSE(fs::exists(models / voiceName(i))) << i;
    EXPECT_FALSE(logs.contains("Downloaded voices from kokoro"));
    hub.releaseStalls();
}

TEST_F(SubfolderTest, CancellingTheCallerCancelsTheTransfers) {
    serveVoices(6);
    for (int i = 0; i < 6; ++i) hub.addFault(voiceName(i), FakeHub::Fault::stalled(100), -1);
    platform::system::CancellationToken token;
    std::atomic<bool> cancelled{false};
    std::thread downloader([&] {
        // The token is not an argument of downloadSubdirectory, so the scope has to be opened in
        // the thread that makes the call.
        platform::system::CancellationScope scope(token);
        try {
            ModelHub::downloadSubdirectory(Repo::kokoro, "voices", models, config(4));
        } catch (const CancellationError&) {
            // Cancellation must arrive as its own error type and not be wrapped in a
            // DownloadError; any other exception is recorded as a failure.
            cancelled = true;
        } catch (const std::exception& e) {
            ADD_FAILURE() << e.what();
        }
    });
    // Cancelling earlier could hit the listing instead. Waiting for four in flight makes sure that
    // running transfers are interrupted.
    ASSERT_TRUE(hub.waitForInFlight(4, std::chrono::seconds(20)));
    token.cancel();
    downloader.join();
    EXPECT_TRUE(cancelled);
    // Two of the six voices were still waiting and must not start once their turn comes up through
    // cancellation.
    EXPECT_EQ(resolvedPaths().size(), 4u);
    hub.releaseStalls();
}

TEST_F(SubfolderTest, ConcurrencyBelowOneMeansOneAtATime) {
    serveVoices(5);
    // Slow transfers would overlap noticeably if two ran together, which gives the maximum of one
    // its meaning.
    for (int i = 0; i < 5; ++i) hub.addFault(voiceName(i), FakeHub::Fault::slow(512, std::chrono::milliseconds(2)));
    for (int limit : {0, -3}) {
        // Files left by the first limit would count as present, and the second limit would then
        // have nothing to transfer. The hub's maximum also has to start afresh for each limit.
        fs::remove_all(models);
        hub.resetMaxInFlight();
        ModelHub::downloadSubdirectory(Repo::kokoro, "voices", models, config(limit));
        EXPECT_EQ(hub.maxInFlight(), 1) << limit;
        EXPECT_EQ(fs::file_size(models / voiceName(4)), 4096u);
    }
}

TEST_F(SubfolderTest, AnEmptyFolderReportsCompletion) {
    // Replaces the listing reply with an empty array, so the folder is listed successfully but
    // holds no files.
    hub.addFault("kokoro-82m-coreml/tree/main/voices", FakeHub::Fault::json("[]"));
    ProgressLog progress;
    ModelHub::downloadSubdirectory(Repo::kokoro, "voices", models, config(4), progress.handler());
    // With a total of zero there is no ratio to compute, yet the caller must still see the
    // fraction reach 1.0.
    EXPECT_EQ(progress.all(), (std::vector<DownloadProgress>{{0, DownloadPhase::listing()},
                                                             {1.0, DownloadPhase::downloading(0, 0)}}));
    EXPECT_TRUE(fs::is_directory(models / "voices"));
    EXPECT_TRUE(logs.contains("Found 0 files in voices"));
    EXPECT_TRUE(logs.contains("Downloaded voices from kokoro"));
}

TEST_F(SubfolderTest, PresentFilesStillReportEveryCompletion) {
    serveVoices(3, 10);
    // These files hold x while the hub serves a, b and c, all 10 bytes long. The download accepts
    // them without any transfer, so matching content is not a condition for being present.
    for (int i = 0; i < 3; ++i) writeFile(models / voiceName(i), std::string(10, 'x'));
    ProgressLog progress;
    ModelHub::downloadSubdirectory(Repo::kokoro, "voices", models, config(4), progress.handler());
    EXPECT_TRUE(resolvedPaths().empty());
    EXPECT_TRUE(downloadedLines().empty());
    auto reports = progress.all();
    ASSERT_EQ(reports.size(), 5u);  // listing, 0 of 3, three completions
    EXPECT_EQ(reports.back(), (DownloadProgress{1.0, DownloadPhase::downloading(3, 3)}));
    EXPECT_TRUE(progress.monotone());
}

// The handler runs with none of the download's locks held, the repository
// lock among them: one that waits for another thread downloading the same
// folder finishes, and so does that thread.
TEST_F(SubfolderTest, AHandlerMayWaitForAThreadThatDownloadsTheSameFolder) {
    serveVoices(6, 4096);
    // The vector has no lock, so the handler relies on its calls coming one at a time.
    std::vector<DownloadProgress> seen;
    bool waited = false;
    const DownloadProgressHandler handler = [&](const DownloadProgress& p) {
        seen.push_back(p);
        // The exchange runs only for the report of 1 of 6. The first such report finds false and
        // goes on to start the second download; a repeated one finds true and returns.
        if (p.phase != DownloadPhase::downloading(1, 6) || std::exchange(waited, true)) return;
        // The inner download gets no handler, so it cannot start a third. The join is the wait
        // being tested: it could never end if the outer call held a lock that the inner one needs.
        std::thread([&] { ModelHub::downloadSubdirectory(Repo::kokoro, "voices", models, config(4)); }).join();
    };
    testsupport::finishesWithin("downloadSubdirectory with a handler waiting for a second download", [&] {
        ModelHub::downloadSubdirectory(Repo::kokoro, "voices", models, config(4), handler);
    });
    EXPECT_TRUE(waited);
    // Two downloads worked on the same folder, so each file must still have its full length and
    // its own letter.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(readFile(models / voiceName(i)), std::string(4096, static_cast<char>('a' + i)));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), (DownloadProgress{1.0, DownloadPhase::downloading(6, 6)}));
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].fractionCompleted, seen[i - 1].fractionCompleted);
}

TEST_F(SubfolderTest, SkippedFoldersAreNeitherListedNorFetched) {
    serveVoices(2);
    hub.addFile(kKokoro, "voices/extra/big.bin", "big");
    hub.addFile(kKokoro, "voices/extra/more.bin", "more");
    // The predicate answers true for what to leave out and receives a folder's path without a
    // trailing slash.
    ModelHub::downloadSubdirectory(Repo::kokoro, "voices", models, config(4), nullptr,
                                   [](const std::string& p) { return p == "voices/extra"; });
    // A skipped folder must not cost a listing request either; dropping its files after listing it
    // would not be enough.
    for (const auto& p : listingPaths()) EXPECT_EQ(p.find("extra"), std::string::npos) << p;
    EXPECT_FALSE(fs::exists(models / "voices" / "extra"));
    EXPECT_TRUE(fs::exists(models / voiceName(1)));
}

TEST_F(SubfolderTest, OfflineDoesNothing) {
    serveVoices(2);
    ModelHub::setOfflineMode(true);
    ProgressLog progress;
    try {
        ModelHub::downloadSubdirectory(Repo::kokoro, "voices", models, config(4), progress.handler());
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::networkDisabled);
        EXPECT_EQ(e.operation(), "download(kokoro/voices)");
    }
    EXPECT_TRUE(hub.requests().empty());
    // The refusal comes before the first report, so a caller never sees a listing phase for a
    // download that did not begin.
    EXPECT_TRUE(progress.all().empty());
    EXPECT_FALSE(fs::exists(models));
}

TEST_F(SubfolderTest, PinnedRevisionMarksTheSubfolder) {
    FakeHub::FileOptions pinned;
    pinned.revision = "abc123";
    hub.addFile(kKokoro, "voices/a.bin", "A", pinned);
    // downloadSubdirectory has no revision parameter, so the pin reaches it through the registry,
    // keyed by the repository's path.
    ModelRegistry::setRevisionOverrides({{kKokoro, "abc123"}});
    // This folder has files but no revision marker, so nothing tells which revision they belong
    // to. The pinned download therefore empties it instead of mixing old and new files.
    writeFile(models / "voices" / "old.bin", "old");
    ModelHub::downloadSubdirectory(Repo::kokoro, "voices", models, config(4));
    EXPECT_EQ(readFile(models / "voices" / ModelCache::revisionMarkerName), "abc123\n");
    EXPECT_FALSE(fs::exists(models / "voices" / "old.bin"));
    EXPECT_EQ(readFile(models / "voices" / "a.bin"), "A");
}

TEST_F(SubfolderTest, HostileListingsFailBeforeAnythingIsWritten) {
    // The entries in turn climb out of the folder, use an absolute path, lie outside the requested
    // folder, and name the listed folder as its own child, which would send a recursive listing
    // round in circles.
    const std::string hostile[] = {
        R"([{"type":"file","path":"voices/../../escape.bin","size":3}])",
        R"([{"type":"file","path":"/voices/abs.bin","size":3}])",
        R"([{"type":"file","path":"elsewhere/x.bin","size":3}])",
        R"([{"type":"directory","path":"voices"}])",
    };
    for (const auto& body : hostile) {
        // The previous body's fault must go first, or it could answer this round's listing as
        // well.
        hub.clearFaults();
        hub.clearRequests();
        hub.addFault("kokoro-82m-coreml/tree/main/voices", FakeHub::Fault::json(body), -1);
        EXPECT_ANY_THROW(ModelHub::downloadSubdirectory(Repo::kokoro, "voices", models, config(4))) << body;
        EXPECT_TRUE(resolvedPaths().empty()) << body;
        // Looks at all of tmp and not just models, so an escaped file would be found too. Not even
        // the models folder may have been created.
        EXPECT_EQ(tree(tmp.path()), std::vector<std::string>{}) << body;
    }
}

TEST_F(SubfolderTest, TheSubdirectoryMustBeAPlainRelativePath) {
    for (const std::string bad : {"", "..", "../models", "/abs", "a//b"}) {
        EXPECT_THROW(ModelHub::downloadSubdirectory(Repo::kokoro, bad, models, config(4)),
                     platform::system::UnsafePathError)
            << bad;
    }
    // The path is checked before any network or disk work, so a bad argument leaves no trace.
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_FALSE(fs::exists(models));
}

TEST_F(SubfolderTest, RootFilesAreFetchedByTheSkipRule) {
    serveVoices(2);
    hub.addFile(kKokoro, "config.json", "{}");
    hub.addFile(kKokoro, "table.bin", "table");
    writeFile(models / "kept.txt", "mine");
    // True means skip, so this predicate leaves out everything except table.bin.
    ModelHub::downloadRootFiles(Repo::kokoro, models, config(4), nullptr,
                                [](const std::string& p) { return p != "table.bin"; });
    EXPECT_EQ(readFile(models / "table.bin"), "table");
    EXPECT_FALSE(fs::exists(models / "config.json"));
    EXPECT_FALSE(fs::exists(models / "voices"));
    EXPECT_EQ(readFile(models / "kept.txt"), "mine");  // the root is never emptied
    for (const auto& p : listingPaths()) EXPECT_EQ(p.find("voices"), std::string::npos) << p;
}
