/*
 * Runs AssetDownloader against a fake hub and checks what reaches the disk, what is logged and
 * which error is raised. A test tells the hub what to serve or how to misbehave, then calls
 * ensure() with a descriptor, or fetchData() or fetchToFile() with a URL. Many cases run in both
 * transfer modes: data mode hands a callback the body as a string, file mode hands it a temporary
 * file. After a failure the target is examined too, since neither a partial file nor a temporary
 * may remain. The hub, temporary folder, environment and captured logs come from the shared
 * fixture.
 */
#include <gtest/gtest.h>

#include <limits>
#include <optional>

#include "HubFixture.hpp"
#include "platform/net/UrlError.hpp"
#include "tests/support/BoundedWait.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/Download/AssetDownloader.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"

using namespace zuruduve;
using hubtest::HubTest;
using testsupport::FakeHub;
using testsupport::readFile;
using testsupport::writeFile;
namespace fs = std::filesystem;

namespace {

const std::string kRepo = "Vuzudarad/kokoro-82m-coreml";

struct AssetTest : HubTest {
    AppLogger logger{"AssetTest"};
    // Builds a request that is always named "lexicon", so messages and log lines carry that name
    // whatever the path. With skip set, a file already at dest is kept. The size limits stay at
    // their defaults, and tests that need others set them afterwards.
    AssetDownloader::Descriptor descriptor(const std::string& path, const fs::path& dest, bool skip,
                                           AssetDownloader::TransferMode mode) {
        return {"lexicon", hub.resolveURL(kRepo, path), dest, skip, std::move(mode)};
    }
    static AssetDownloader::TransferMode dataMode() {
        return AssetDownloader::TransferMode::data(AssetDownloader::defaultDataWriter());
    }
    static AssetDownloader::TransferMode fileMode() {
        return AssetDownloader::TransferMode::file(AssetDownloader::defaultFileMover());
    }
};

}  // namespace

TEST_F(AssetTest, AnExistingAssetIsKeptWithoutARequest) {
    const auto dest = tmp / "assets" / "lexicon.json";
    // Even an empty file counts as existing. The hub was given no such file, so a request made by
    // mistake would fail as well as show up in the request list.
    writeFile(dest, "");
    for (auto mode : {dataMode(), fileMode()}) {
        EXPECT_EQ(AssetDownloader::ensure(descriptor("lexicon.json", dest, true, mode), HFClient::session(), logger), dest);
    }
    HFClient::setOfflineMode(true);  // nothing to fetch, so offline is no obstacle
    EXPECT_EQ(AssetDownloader::ensure(descriptor("lexicon.json", dest, true, dataMode()), HFClient::session(), logger), dest);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_TRUE(logs.entries().empty());
}

TEST_F(AssetTest, DownloadsIntoANewFolderAndReplacesWhenNotSkipping) {
    hub.addFile(kRepo, "lexicon.json", "{\"word\":\"w3d\"}");
    for (auto mode : {dataMode(), fileMode()}) {
        // Each mode gets its own folder; otherwise the second mode would find the first one's file
        // and, with skip set, download nothing.
        const auto dest = tmp / (mode.kind == AssetDownloader::TransferMode::Kind::data ? "d" : "f") / "deep" / "lexicon.json";
        EXPECT_EQ(AssetDownloader::ensure(descriptor("lexicon.json", dest, true, mode), HFClient::session(), logger), dest);
        EXPECT_EQ(readFile(dest), "{\"word\":\"w3d\"}");
        writeFile(dest, "old");
        AssetDownloader::ensure(descriptor("lexicon.json", dest, false, mode), HFClient::session(), logger);
        EXPECT_EQ(readFile(dest), "{\"word\":\"w3d\"}");
        // No temporary file is left beside it.
        EXPECT_EQ(tree(dest.parent_path()), std::vector<std::string>{"lexicon.json"});
    }
    EXPECT_TRUE(logs.contains("Downloading lexicon\u2026", "AssetTest"));
    EXPECT_TRUE(logs.contains("Cached lexicon at ", "AssetTest"));
}

TEST_F(AssetTest, AnUnsuccessfulStatusWritesNothing) {
    for (auto mode : {dataMode(), fileMode()}) {
        const auto dest = tmp / "a" / "missing.json";
        try {
            AssetDownloader::ensure(descriptor("missing.json", dest, true, mode), HFClient::session(), logger);
            FAIL();
        } catch (const AssetDownloader::Error& e) {
            EXPECT_EQ(e.statusCode(), 404);
            EXPECT_EQ(e.description(), "lexicon");
            EXPECT_STREQ(e.what(), "Unexpected response (status 404) while downloading lexicon");
        }
        EXPECT_FALSE(fs::exists(dest));
        EXPECT_EQ(tree(dest.parent_path()), std::vector<std::string>{});
    }
}

TEST_F(AssetTest, AnHtmlPageIsNeverCachedAsAnAsset) {
    hub.addFile(kRepo, "lexicon.json", "{}");
    // Served as plain binary, so the content type gives no warning and only a look at the body can
    // tell. The body begins with a newline and spaces, which that look has to pass over.
    FakeHub::FileOptions binary;
    binary.contentType = "application/octet-stream";
    hub.addFile(kRepo, "page.bin", "\n  <!DOCTYPE html><html><body>login</body></html>", binary);
    for (auto mode : {dataMode(), fileMode()}) {
        const auto dest = tmp / "h" / "lexicon.json";
        // Status 200 passes the status check, so the refusal rests on the Content-Type. The fault
        // is added again for each mode.
        hub.addFault("lexicon.json", FakeHub::Fault::html(200));
        try {
            AssetDownloader::ensure(descriptor("lexicon.json", dest, false, mode), HFClient::session(), logger);
            FAIL();
        } catch (const DownloadError& e) {
            EXPECT_EQ(e.kind(), DownloadError::Kind::invalidArtifact);
            EXPECT_EQ(e.reason(), "server returned Content-Type: text/html; charset=utf-8");
        }
        EXPECT_FALSE(fs::exists(dest));
        try {
            AssetDownloader::ensure(descriptor("page.bin", dest, false, mode), HFClient::session(), logger);
            FAIL();
        } catch (const DownloadError& e) {
            EXPECT_EQ(e.reason(), "response body begins with HTML markup");
        }
        EXPECT_FALSE(fs::exists(dest));
        EXPECT_EQ(tree(dest.parent_path()), std::vector<std::string>{});
    }
}

TEST_F(AssetTest, OfflineBlocksTheFetches) {
    hub.addFile(kRepo, "lexicon.json", "{}");
    HFClient::setOfflineMode(true);
    // The hub has the file, so only the offline switch can cause the failure. It has to be checked
    // before the target folder is made, as the last line expects no folder.
    const auto dest = tmp / "o" / "lexicon.json";
    try {
        AssetDownloader::ensure(descriptor("lexicon.json", dest, true, dataMode()), HFClient::session(), logger);
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::networkDisabled);
        EXPECT_EQ(e.operation(), "ensure(lexicon)");
    }
    try {
        AssetDownloader::fetchData(hub.resolveURL(kRepo, "lexicon.json"), "lexicon", HFClient::session(), logger);
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.operation(), "fetchData(lexicon)");
    }
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_FALSE(fs::exists(dest.parent_path()));
}

TEST_F(AssetTest, CustomCallbacksReceiveTheBody) {
    hub.addFile(kRepo, "table.bin", "TABLE");
    std::string seen;
    fs::path seenDest;
    // This writer puts nothing on disk and ensure() still returns normally: storing the data is
    // the callback's job, and a missing file raises no error.
    auto writer = AssetDownloader::TransferMode::data([&](const std::string& data, const fs::path& d) {
        seen = data;
        seenDest = d;
    });
    const auto dest = tmp / "c" / "table.bin";
    AssetDownloader::ensure(descriptor("table.bin", dest, true, writer), HFClient::session(), logger);
    EXPECT_EQ(seen, "TABLE");
    EXPECT_EQ(seenDest, dest);

    auto mover = AssetDownloader::TransferMode::file([&](const fs::path& temporary, const fs::path& d) {
        seen = readFile(temporary);
        // rename() creates no folders, so the target's parent has to exist before the mover is
        // called. The temporary is read first because its path is gone afterwards.
        fs::rename(temporary, d);
    });
    AssetDownloader::ensure(descriptor("table.bin", tmp / "c" / "moved.bin", true, mover), HFClient::session(), logger);
    EXPECT_EQ(seen, "TABLE");
    EXPECT_EQ(readFile(tmp / "c" / "moved.bin"), "TABLE");

    auto failing = AssetDownloader::TransferMode::data([](const std::string&, const fs::path&) {
        throw std::runtime_error("disk full");
    });
    EXPECT_THROW(AssetDownloader::ensure(descriptor("table.bin", tmp / "c" / "x.bin", true, failing),
                                         HFClient::session(), logger),
                 std::runtime_error);
}

TEST_F(AssetTest, FetchDataReturnsTheBodyAndNeverSendsTheToken) {
    hub.addFile(kRepo, "lexicon.json", "{\"k\":1}");
    // With a token in the environment, its absence from the requests below is the downloader's
    // doing and not a lack of one to send.
    env.set("HF_TOKEN", "secret");
    EXPECT_EQ(AssetDownloader::fetchData(hub.resolveURL(kRepo, "lexicon.json"), "lexicon", HFClient::session(), logger),
              "{\"k\":1}");
    AssetDownloader::ensure(descriptor("lexicon.json", tmp / "t" / "lexicon.json", true, fileMode()),
                            HFClient::session(), logger);
    for (const auto& r : hub.requests()) EXPECT_FALSE(r.header("Authorization")) << r.path;
    EXPECT_TRUE(logs.contains("Fetching lexicon from " + hub.resolveURL(kRepo, "lexicon.json"), "AssetTest"));
    hub.addFault("lexicon.json", FakeHub::Fault::reply(500, "oops"));
    try {
        AssetDownloader::fetchData(hub.resolveURL(kRepo, "lexicon.json"), "lexicon", HFClient::session(), logger);
        FAIL();
    } catch (const AssetDownloader::Error& e) {
        EXPECT_EQ(e.statusCode(), 500);
    }
}

TEST_F(AssetTest, AnInMemoryAssetMayExceedItsExpectedSizeOnlyByTheSlack) {
    struct Case {
        std::optional<std::uint64_t> expected;
        std::uint64_t limit;
    };
    const std::uint64_t MiB = std::uint64_t{1} << 20;
    // Without an expected size the limit is 64 MiB. Otherwise a slack is added that is at least 1
    // MiB and grows with the size: 0 allows 1 MiB, 100 bytes allow 1,048,676 bytes, and 8 MiB
    // allow 10 MiB. For the largest 64-bit value the sum would wrap round to a tiny limit, so it
    // has to stop at the maximum.
    for (const Case& c : {Case{std::nullopt, 64 * MiB}, Case{0, MiB}, Case{100, 100 + MiB}, Case{8 * MiB, 10 * MiB},
                          Case{std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()}}) {
        auto d = descriptor("lexicon.json", tmp / "x", false, dataMode());
        d.expectedSize = c.expected;
        EXPECT_EQ(AssetDownloader::bodyLimit(d), static_cast<std::size_t>(c.limit)) << c.limit;
    }

    // A server that never stops: cut off past the slack, nothing written.
    hub.addFault("lexicon.json", FakeHub::Fault::endlessBody(std::string(4096, 'w')));
    const auto dest = tmp / "assets" / "lexicon.json";
    auto d = descriptor("lexicon.json", dest, true, dataMode());
    d.expectedSize = 100;
    try {
        AssetDownloader::ensure(d, HFClient::session(), logger);
        FAIL() << "an endless asset was kept";
    } catch (const platform::net::UrlError& e) {
        EXPECT_EQ(e.code(), platform::net::UrlError::Code::dataLengthExceedsMaximum);
        EXPECT_NE(std::string(e.what()).find(d.remoteURL), std::string::npos) << e.what();
    }
    EXPECT_FALSE(fs::exists(dest));
}

TEST_F(AssetTest, AHundredMegabyteAssetWithoutAnExpectedSizeStreamsToDisk) {
    // Above the 64 MiB cap of bodies kept in memory; served with and without
    // a Content-Length, and never named a size by the descriptor.
    constexpr std::int64_t size = 100'000'000;
    // 100,000,000 bytes lie well past 64 MiB, which is 67,108,864, so a body collected in memory
    // under that cap could not be complete.
    hub.addGeneratedFile(kRepo, "voice.bin", size);
    struct Case {
        const char* folder;
        AssetDownloader::TransferMode mode;
        bool unsized;
    };
    // Data mode is here as well as file mode: with its default writer it has to get a body past
    // the in-memory cap to disk just the same.
    for (const Case& c : {Case{"sized", dataMode(), false}, Case{"unsized", dataMode(), true}, Case{"file", fileMode(), true}}) {
        SCOPED_TRACE(c.folder);
        if (c.unsized) hub.addFault("voice.bin", FakeHub::Fault::withoutSize());
        const auto dest = tmp / c.folder / "voice.bin";
        EXPECT_EQ(AssetDownloader::ensure(descriptor("voice.bin", dest, true, c.mode), HFClient::session(), logger), dest);
        EXPECT_EQ(FakeHub::generatedFileMismatch(dest, size), "");
        EXPECT_EQ(tree(dest.parent_path()), std::vector<std::string>{"voice.bin"});
    }
}

// An asset without an expected size still stops on its way to disk, at the
// ceiling of a model file listed without a size (16 GiB; 1 MiB here), sent
// with a length, without one or without end; nothing is left in its folder.
TEST_F(AssetTest, AnAssetWithoutAnExpectedSizeStopsAtTheCeiling) {
    // 2^20 is 1048576, the number expected in the message below, so the two must be changed
    // together.
    constexpr std::uint64_t ceiling = std::uint64_t{1} << 20;
    hub.addGeneratedFile(kRepo, "voice.bin", 4 * ceiling);
    struct Case {
        const char* name;
        std::optional<FakeHub::Fault> fault;
    };
    // Only the first announces its length; the other two can be stopped only by counting bytes as
    // they arrive.
    const Case cases[] = {
        {"with Content-Length", std::nullopt},
        {"chunked", FakeHub::Fault::withoutSize()},
        {"never ending", FakeHub::Fault::endlessBody(std::string(4096, 'w'), "application/octet-stream")},
    };
    for (const Case& c : cases) {
        for (const bool file : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (file ? " in file mode" : " in data mode"));
            hub.clearFaults();
            if (c.fault) hub.addFault("voice.bin", *c.fault, -1);
            const auto dest = tmp / (file ? "file" : "data") / c.name / "voice.bin";
            auto d = descriptor("voice.bin", dest, true, file ? fileMode() : dataMode());
            // Applies because no expectedSize is given; lowered so that about 1 MiB is enough to
            // reach it, not the default 16 GiB.
            d.maximumUnsizedBytes = ceiling;
            // Without a bound the endless body would fill the disk: the guard ends such a run.
            testsupport::finishesWithin("AssetDownloader::ensure of an asset past the ceiling", [&] {
                try {
                    AssetDownloader::ensure(d, HFClient::session(), logger);
                    ADD_FAILURE() << "an asset past the ceiling was kept";
                } catch (const platform::net::UrlError& e) {
                    EXPECT_EQ(e.code(), platform::net::UrlError::Code::dataLengthExceedsMaximum);
                    EXPECT_NE(std::string(e.what()).find(d.remoteURL + " sent more than 1048576 bytes"),
                              std::string::npos)
                        << e.what();
                }
            });
            EXPECT_EQ(tree(dest.parent_path()), std::vector<std::string>{});
        }
    }
    // The loop overrode the ceiling, so this checks separately that a plain descriptor carries the
    // configured default.
    EXPECT_EQ(AssetDownloader::Descriptor{}.maximumUnsizedBytes,
              static_cast<std::uint64_t>(DownloadConfig::defaultMaximumUnlistedFileBytes));
}

TEST_F(AssetTest, AFailedStreamLeavesNoTemporaryAndKeepsTheOldFile) {
    // Every way a streamed transfer can fail, through ensure() in data and
    // file mode and through fetchToFile: the file already there stays as it
    // was, and nothing is left beside it.
    constexpr std::int64_t size = 3'000'000;
    // The size has to exceed 1,049,576 bytes: ensure() adds 1 MiB of slack to an expected size of
    // 1000, so a smaller file would get through in the capped cases. fetchToFile has no such slack
    // and stops at 1000.
    hub.addGeneratedFile(kRepo, "voice.bin", size);
    struct Case {
        const char* name;
        std::optional<FakeHub::Fault> fault;
        bool capped;    // expected size 1000 (ensure) or at most 1000 bytes (fetchToFile)
        bool failingCheck;
    };
    const Case cases[] = {
        {"cut short", FakeHub::Fault::truncated(size / 2), false, false},
        {"unsized, past the cap", FakeHub::Fault::withoutSize(), true, false},
        {"sized, past the cap", std::nullopt, true, false},
        {"status 500", FakeHub::Fault::reply(500, "oops"), false, false},
        {"an HTML page", FakeHub::Fault::html(200), false, false},
        {"a refusing check", std::nullopt, false, true},
    };
    const auto dest = tmp / "s" / "voice.bin";
    // Written once for all runs, so each run also relies on the one before having left it intact.
    writeFile(dest, "old");
    const std::string url = hub.resolveURL(kRepo, "voice.bin");
    for (const Case& c : cases) {
        for (const char* way : {"data", "file", "fetchToFile"}) {
            const std::string w = way;
            // Only fetchToFile is given a check here; under ensure() this case would simply
            // succeed and replace the old file.
            if (c.failingCheck && w != "fetchToFile") continue;
            SCOPED_TRACE(std::string(c.name) + " via " + way);
            if (c.fault) hub.addFault("voice.bin", *c.fault);
            if (w == "fetchToFile") {
                AssetDownloader::FileCheck check;
                // The check is handed a downloaded file and throws; since the old file must
                // survive, it has to run before the replacement.
                if (c.failingCheck) check = [](const fs::path&, std::uint64_t) { throw std::runtime_error("wrong size"); };
                std::optional<std::uint64_t> cap;
                if (c.capped) cap = 1000;
                // Left empty, the check and the cap add no condition of their own. The failures
                // differ in type, so any exception will do.
                EXPECT_ANY_THROW(AssetDownloader::fetchToFile(url, "voice", dest, HFClient::session(), logger, check, cap));
            } else {
                // Skip must be false: with "old" in place, ensure() would otherwise return that
                // file without a request and nothing would throw.
                auto d = descriptor("voice.bin", dest, false, w == "data" ? dataMode() : fileMode());
                if (c.capped) d.expectedSize = 1000;
                EXPECT_ANY_THROW(AssetDownloader::ensure(d, HFClient::session(), logger));
            }
            EXPECT_EQ(readFile(dest), "old");
            EXPECT_EQ(tree(dest.parent_path()), std::vector<std::string>{"voice.bin"});
        }
    }
}
