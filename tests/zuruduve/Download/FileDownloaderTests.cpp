/*
 * Checks model file downloads end to end by running the real downloader against an in-process hub
 * that can be told to misbehave. A test registers a file, queues faults that successive requests
 * use up, calls ensure, download or fetchData, and then inspects four things: the bytes on disk,
 * the requests the hub recorded, the waits the retry clock recorded and the captured log. Resume
 * state is a partial file plus a sidecar holding the validator, and many tests plant that pair by
 * hand before the call. Environment variables and the offline flag outlive a test, so the fixture
 * resets them.
 */
#include <gtest/gtest.h>

#include <thread>

#include "platform/net/HttpStatusError.hpp"
#include "platform/net/Sha256.hpp"
#include "platform/system/CancellationToken.hpp"
#include "platform/system/Error.hpp"
#include "tests/support/BoundedWait.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/FakeHub.hpp"
#include "tests/support/FakeRetryClock.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"
#include "zuruduve/Shared/Download/FileDownloader.hpp"
#include "zuruduve/Shared/Download/HFClient.hpp"
#include "zuruduve/Shared/Download/ModelRegistry.hpp"

namespace fs = std::filesystem;
using testsupport::FakeHub;
using testsupport::caught;
using testsupport::readFile;
using testsupport::writeFile;
using zuruduve::DownloadConfig;
using zuruduve::DownloadError;
using zuruduve::FileDownloader;
using zuruduve::HFClient;
using zuruduve::RemoteFile;

namespace {

const std::string kDownloaderRepo = "Vuzudarad/test-coreml";

// Makes repeatable binary data whose faults show up by position. With seed 1, byte 0 is 7, byte 1
// is 138 and byte 512 is 8; without the `i >> 9` term, byte 512 would be 7 again and the data
// would repeat every 256 bytes, hiding a resume that joined at the wrong offset. Another seed
// shifts every byte, so stale data with seed 9 starts with 63 and cannot pass for the real file.
std::string content(std::size_t n, unsigned seed = 1) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 9)) & 0xff);
    return s;
}

// Members are built in declaration order and destroyed in reverse, so the hub exists before the
// environment is pointed at it and is the last to go.
struct FileDownloaderTest : ::testing::Test {
    void SetUp() override {
        // The registry address must lead to the local hub, and the alternative variable is cleared
        // so that a value from the developer's shell cannot compete with it.
        env.set("REGISTRY_URL", hub.baseURL()).unset("MODEL_REGISTRY_URL");
        // Tests that expect no Authorization header depend on these being absent; a token in the
        // caller's environment would make them fail. Tests that need one set it themselves.
        env.unset("HF_TOKEN").unset("HUGGING_FACE_HUB_TOKEN").unset("HUGGINGFACEHUB_API_TOKEN");
        env.unset("https_proxy").unset("http_proxy");
        // The flag is static, so it is reset both here and in TearDown; gtest runs TearDown even
        // when an ASSERT_ ends the test body early.
        HFClient::setOfflineMode(false);
    }
    void TearDown() override { HFClient::setOfflineMode(false); }

    // Serves `bytes` at `path` and returns the listing entry for it.
    RemoteFile serve(const std::string& path, const std::string& bytes) {
        hub.addFile(kDownloaderRepo, path, bytes);
        // The listed size is taken from the bytes themselves, so size checks pass unless a test
        // builds its own RemoteFile with another number. No checksum is listed.
        return RemoteFile{path, static_cast<std::int64_t>(bytes.size()), std::nullopt};
    }
    // The empty path passed after "main" is the recovery root. With it empty, a file that blocks a
    // folder is an error and is not removed; tests of that recovery call FileDownloader::ensure
    // directly.
    FileDownloader::Outcome ensure(const RemoteFile& f, const fs::path& dest,
                                   const DownloadConfig& config = DownloadConfig::defaultConfig(),
                                   FileDownloader::ByteProgress onBytes = nullptr) {
        return FileDownloader::ensure(f, kDownloaderRepo, dest, "main", {}, config, std::nullopt, std::move(onBytes));
    }
    // Filters on the "/resolve/" part of the path, so counts cover file downloads alone. It
    // returns a copy, which does not grow with later requests.
    std::vector<FakeHub::Request> fileRequests() const { return hub.requestsMatching("/resolve/"); }

    FakeHub hub;
    testsupport::ScopedEnvironment env;
    testsupport::FakeRetryClock clock;
    testsupport::LogCapture logs;
    testsupport::TempDirectory dir;
};

}  // namespace

TEST_F(FileDownloaderTest, DownloadsAFileIntoPlace) {
    auto data = content(300000);
    auto f = serve("Model.mlmodelc/weights/weight.bin", data);
    std::vector<std::pair<std::int64_t, std::int64_t>> progress;
    // None of the folders below the temporary directory exist yet, so this also covers creating
    // the parents of the destination.
    auto dest = dir / "models/test/Model.mlmodelc/weights/weight.bin";
    EXPECT_EQ(ensure(f, dest, DownloadConfig::defaultConfig(),
                     [&](std::int64_t w, std::int64_t e) { progress.emplace_back(w, e); }),
              FileDownloader::Outcome::downloaded);
    EXPECT_EQ(readFile(dest), data);
    // Success must leave neither the partial nor its validator sidecar, since a leftover pair
    // could be taken for the start of a later download.
    EXPECT_FALSE(fs::exists(FileDownloader::partialFileFor(dest)));
    EXPECT_FALSE(fs::exists(FileDownloader::validatorFileFor(FileDownloader::partialFileFor(dest))));
    auto log = fileRequests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].path, "/" + kDownloaderRepo + "/resolve/main/Model.mlmodelc/weights/weight.bin");
    EXPECT_FALSE(log[0].header("Range"));
    EXPECT_FALSE(log[0].header("Authorization"));
    ASSERT_FALSE(progress.empty());
    // Progress may repeat a value but not go back during an undisturbed download, and the last
    // report must be the full size for both written and expected.
    for (std::size_t i = 1; i < progress.size(); ++i) EXPECT_GE(progress[i].first, progress[i - 1].first);
    EXPECT_EQ(progress.back(), (std::pair<std::int64_t, std::int64_t>{300000, 300000}));
}

TEST_F(FileDownloaderTest, EncodesThePathOfTheFile) {
    // The space is not legal in a URL, and an unescaped '#' would start the fragment and cut the
    // request path short at "dir/a b".
    auto f = serve("dir/a b#1.json", "{\"ok\":true}");
    EXPECT_EQ(ensure(f, dir / "a.json"), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(readFile(dir / "a.json"), "{\"ok\":true}");
}

TEST_F(FileDownloaderTest, AnythingAtTheDestinationIsAlreadyPresent) {
    auto f = serve("a.bin", content(100));
    // The file on disk has 0 bytes while the listing says 100. The result is still alreadyPresent,
    // so presence is decided by existence and not by size; the folder below shows that the type
    // does not matter either.
    writeFile(dir / "a.bin", "");
    EXPECT_EQ(ensure(f, dir / "a.bin"), FileDownloader::Outcome::alreadyPresent);
    fs::create_directories(dir / "folder.bin");
    EXPECT_EQ(ensure(f, dir / "folder.bin"), FileDownloader::Outcome::alreadyPresent);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(readFile(dir / "a.bin"), "");
}

TEST_F(FileDownloaderTest, AnEmptyRemoteFileIsCreatedWithoutARequestEvenOffline) {
    HFClient::setOfflineMode(true);
    // A listed size of 0 settles the content in advance, so the file is made locally before the
    // offline check can refuse it. The missing "sub" folder is created too.
    RemoteFile f{"sub/empty.txt", 0, std::nullopt};
    EXPECT_EQ(ensure(f, dir / "sub/empty.txt"), FileDownloader::Outcome::createdEmpty);
    EXPECT_TRUE(fs::is_regular_file(dir / "sub/empty.txt"));
    EXPECT_EQ(fs::file_size(dir / "sub/empty.txt"), 0u);
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(FileDownloaderTest, AnEmptyFileThatCannotBeCreatedIsAnError) {
    RemoteFile f{"empty.txt", 0, std::nullopt};
    // A name longer than any file system takes.
    EXPECT_THROW(ensure(f, dir / std::string(300, 'e')), fs::filesystem_error);
    // A dangling link at the destination is removed, and nothing is created
    // through it.
    fs::create_symlink(dir / "missing/folder/target", dir / "empty.txt");
    // Unlike the real file and folder in the test above, a dangling link does not count as
    // present. Creating the file through the link would put it at the link's target, so the link
    // has to go first.
    EXPECT_EQ(ensure(f, dir / "empty.txt"), FileDownloader::Outcome::createdEmpty);
    EXPECT_FALSE(fs::is_symlink(dir / "empty.txt"));
    EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(FileDownloaderTest, OfflineModeMakesNoRequest) {
    auto f = serve("a.bin", content(100));
    HFClient::setOfflineMode(true);
    // Offline mode is checked before the first attempt: no wait is recorded and no attempt is
    // logged. The error names the refused operation, "download(...)" here and "fetchFile(...)" for
    // fetchData, with the file path or the label inside.
    auto e = caught<DownloadError>([&] { ensure(f, dir / "a.bin"); });
    EXPECT_EQ(e.kind(), DownloadError::Kind::networkDisabled);
    EXPECT_EQ(e.operation(), "download(a.bin)");
    EXPECT_TRUE(clock.delays().empty());
    EXPECT_FALSE(logs.contains("Download attempt"));
    auto fetch = caught<DownloadError>([&] { FileDownloader::fetchData(hub.resolveURL(kDownloaderRepo, "a.bin"), "vocab", 4, 1); });
    EXPECT_EQ(fetch.operation(), "fetchFile(vocab)");
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_FALSE(fs::exists(dir / "a.bin"));
}

TEST_F(FileDownloaderTest, AnInterruptedBodyResumesWithIfRangeAndIsByteIdentical) {
    auto data = content(500000);
    auto f = serve("w.bin", data);
    // The fault serves one request: the first reply breaks off after 123457 bytes and the second
    // is answered normally.
    hub.addFault("w.bin", FakeHub::Fault::truncated(123457));
    EXPECT_EQ(ensure(f, dir / "w.bin"), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(readFile(dir / "w.bin"), data);
    auto log = fileRequests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_FALSE(log[0].header("Range"));
    // Byte offsets count from zero, so with 123457 bytes on disk the next one needed is number
    // 123457. If-Range carries the etag kept from the first reply, which makes the hub send the
    // remainder only if the file is unchanged.
    EXPECT_EQ(log[1].header("Range"), "bytes=123457-");
    EXPECT_EQ(log[1].header("If-Range"), hub.etag(kDownloaderRepo, "w.bin"));
    EXPECT_EQ(log[1].status, 206);
    EXPECT_TRUE(logs.contains("Resuming w.bin from byte 123457 (attempt 2)", "DownloadUtils"));
    // One failure means one wait, the first backoff step of 1 second.
    EXPECT_EQ(clock.delays(), std::vector<double>{1.0});
}

TEST_F(FileDownloaderTest, APartialFileWithoutValidatorStartsOver) {
    auto data = content(5000);
    auto f = serve("w.bin", data);
    // The 1000 bytes come from another seed, so keeping any of them would show in the comparison.
    // Without a sidecar nothing ties them to the hub's current file, and the request must
    // therefore ask for the whole of it.
    writeFile(FileDownloader::partialFileFor(dir / "w.bin"), content(1000, 9));
    EXPECT_EQ(ensure(f, dir / "w.bin"), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(readFile(dir / "w.bin"), data);
    EXPECT_FALSE(fileRequests()[0].header("Range"));
}

TEST_F(FileDownloaderTest, AStoredValidatorIsTrimmedAndSentWithTheRange) {
    auto data = content(5000);
    auto f = serve("w.bin", data);
    auto partial = FileDownloader::partialFileFor(dir / "w.bin");
    writeFile(partial, content(1000, 9));
    // The trailing newline must be stripped, because a line break cannot be part of a header
    // value.
    writeFile(FileDownloader::validatorFileFor(partial), "abc\n");
    EXPECT_EQ(ensure(f, dir / "w.bin"), FileDownloader::Outcome::downloaded);
    auto log = fileRequests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].header("Range"), "bytes=1000-");
    EXPECT_EQ(log[0].header("If-Range"), "abc");
    // "abc" is not the hub's validator, so the hub sent the whole file again.
    EXPECT_EQ(log[0].status, 200);
    // The 200 reply carries the file from byte 0, so it has to replace the 1000 stale bytes;
    // appending would give 6000 bytes with a wrong start.
    EXPECT_EQ(readFile(dir / "w.bin"), data);
    EXPECT_TRUE(logs.contains("Resuming w.bin from byte 1000 (attempt 1)"));
}

TEST_F(FileDownloaderTest, WithoutAnExpectedSizeTheRangedRequestIsAlwaysMade) {
    auto data = content(3000);
    hub.addFile(kDownloaderRepo, "w.bin", data);
    auto partial = dir / "w.partial";
    writeFile(partial, data.substr(0, 3000));
    writeFile(FileDownloader::validatorFileFor(partial), hub.etag(kDownloaderRepo, "w.bin"));
    platform::net::HttpRequest req(hub.resolveURL(kDownloaderRepo, "w.bin"), 1800);
    // The partial is already whole, so the hub answers 416 and the download starts over.
    auto out = FileDownloader::download(req, "w.bin", -1, partial, nullptr, 4, 1, DownloadConfig::defaultConfig(),
                                        std::nullopt);
    // Here download returns the path of the finished partial; moving it into place is left to the
    // caller, as ensure does.
    EXPECT_EQ(readFile(out), data);
    auto log = fileRequests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].header("Range"), "bytes=3000-");
    EXPECT_EQ(log[0].status, 416);
    EXPECT_FALSE(log[1].header("Range"));
}

TEST_F(FileDownloaderTest, AWholePartialFileIsAcceptedWithoutARequest) {
    auto data = content(4000);
    auto f = serve("w.bin", data);
    auto partial = FileDownloader::partialFileFor(dir / "w.bin");
    writeFile(partial, data);
    // The sidecar value is not the hub's etag, yet nothing fails: the partial already has the
    // listed 4000 bytes, so no request is made that would compare it.
    writeFile(FileDownloader::validatorFileFor(partial), "\"v\"");
    EXPECT_EQ(ensure(f, dir / "w.bin"), FileDownloader::Outcome::downloaded);
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(readFile(dir / "w.bin"), data);
    EXPECT_FALSE(fs::exists(FileDownloader::validatorFileFor(partial)));
}

TEST_F(FileDownloaderTest, AWholePartialFileOfMarkupIsFetchedAgain) {
    auto data = content(4000);
    auto f = serve("w.bin", data);
    auto partial = FileDownloader::partialFileFor(dir / "w.bin");
    // The markup is 15 characters and the padding 3985, exactly the listed 4000 bytes. The size
    // check alone would accept this page, so a whole partial must also pass the markup check
    // before it is placed.
    writeFile(partial, "<!DOCTYPE html>" + std::string(3985, ' '));
    writeFile(FileDownloader::validatorFileFor(partial), "\"v\"");
    EXPECT_EQ(ensure(f, dir / "w.bin"), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(readFile(dir / "w.bin"), data);
    ASSERT_EQ(fileRequests().size(), 1u);
    EXPECT_FALSE(fileRequests()[0].header("Range"));
}

TEST_F(FileDownloaderTest, AFullReplyToARangedRequestRestartsTheFile) {
    auto data = content(200000);
    auto f = serve("w.bin", data);
    hub.addFault("w.bin", FakeHub::Fault::truncated(50000));
    // Faults are used in the order they were added: the first request is cut at 50000 bytes, and
    // the second asks for a range but gets the whole file with status 200.
    hub.addFault("w.bin", FakeHub::Fault::fullReplyToRange());
    EXPECT_EQ(ensure(f, dir / "w.bin"), FileDownloader::Outcome::downloaded);
    // Appending the full reply to the kept bytes would give 250000 bytes, so the status decides:
    // 206 continues the partial and 200 starts it again.
    EXPECT_EQ(readFile(dir / "w.bin"), data);
    auto log = fileRequests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[1].header("Range"), "bytes=50000-");
    EXPECT_EQ(log[1].status, 200);
}

TEST_F(FileDownloaderTest, AWeakValidatorIsNotKept) {
    FakeHub::FileOptions weak;
    // HTTP does not allow a weak etag in If-Range, since it does not promise identical bytes.
    // Last-Modified is blanked as well, so no other validator can take its place and the 40000
    // received bytes are given up.
    weak.etag = "W/\"weak\"";
    weak.lastModified = "";
    auto data = content(100000);
    hub.addFile(kDownloaderRepo, "w.bin", data, weak);
    RemoteFile f{"w.bin", 100000, std::nullopt};
    hub.addFault("w.bin", FakeHub::Fault::truncated(40000));
    EXPECT_EQ(ensure(f, dir / "w.bin"), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(readFile(dir / "w.bin"), data);
    auto log = fileRequests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_FALSE(log[1].header("Range"));  // nothing to validate a resume with
}

TEST_F(FileDownloaderTest, LastModifiedServesAsValidatorWithoutAnEtag) {
    FakeHub::FileOptions dated;
    // With only the etag blanked, the hub's default modification date remains. It is sent back in
    // If-Range word for word, and the hub accepts it with a 206.
    dated.etag = "";
    auto data = content(100000);
    hub.addFile(kDownloaderRepo, "w.bin", data, dated);
    RemoteFile f{"w.bin", 100000, std::nullopt};
    hub.addFault("w.bin", FakeHub::Fault::truncated(40000));
    EXPECT_EQ(ensure(f, dir / "w.bin"), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(readFile(dir / "w.bin"), data);
    EXPECT_EQ(fileRequests()[1].header("If-Range"), "Mon, 01 Jan 2024 00:00:00 GMT");
    EXPECT_EQ(fileRequests()[1].status, 206);
}

TEST_F(FileDownloaderTest, A416ResetsThePartialAndStartsAtByteZero) {
    auto data = content(8000);
    auto f = serve("w.bin", data);
    auto partial = FileDownloader::partialFileFor(dir / "w.bin");
    writeFile(partial, data.substr(0, 1000));
    writeFile(FileDownloader::validatorFileFor(partial), hub.etag(kDownloaderRepo, "w.bin"));
    // The planted partial and its etag are valid, so this resume would otherwise succeed; the
    // fault forces the 416. The downloader must drop the pair before retrying, or it would send
    // the same refused range again.
    hub.addFault("w.bin", FakeHub::Fault::reply(416));
    EXPECT_EQ(ensure(f, dir / "w.bin"), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(readFile(dir / "w.bin"), data);
    auto log = fileRequests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].header("Range"), "bytes=1000-");
    EXPECT_FALSE(log[1].header("Range"));
    EXPECT_TRUE(logs.contains("server rejected resume range (416)"));
}

TEST_F(FileDownloaderTest, APartialReplyThatSkipsBytesIsNotAppended) {
    auto data = content(10000);
    auto f = serve("w.bin", data);
    auto partial = FileDownloader::partialFileFor(dir / "w.bin");
    writeFile(partial, data.substr(0, 1000));
    writeFile(FileDownloader::validatorFileFor(partial), hub.etag(kDownloaderRepo, "w.bin"));
    // The partial ends at byte 1000 but the reply starts at 1500. Appending it would lose 500
    // bytes in the middle, so a 206 status alone is not enough and the start of the range must
    // match the partial's length.
    hub.addFault("w.bin", FakeHub::Fault::wrongRangeStart(1500));
    EXPECT_EQ(ensure(f, dir / "w.bin"), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(readFile(dir / "w.bin"), data);
    auto log = fileRequests();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].status, 206);
    EXPECT_FALSE(log[1].header("Range"));
}

TEST_F(FileDownloaderTest, ANotFoundIsOneAttempt) {
    RemoteFile f{"missing.bin", 10, std::nullopt};
    auto e = caught<DownloadError>([&] { ensure(f, dir / "missing.bin"); });
    EXPECT_EQ(e.kind(), DownloadError::Kind::downloadFailed);
    EXPECT_STREQ(e.what(), "Failed to download missing.bin: The operation couldn\u2019t be completed. (HTTP error 404.)");
    // The wrapped cause must still be the typed HTTP error. An exception of another type would
    // escape this handler and fail the test, so there is no silent way through.
    try {
        std::rethrow_exception(e.underlying());
    } catch (const platform::net::HttpStatusError& s) {
        EXPECT_EQ(s.code(), 404);
        EXPECT_STREQ(s.domain(), "HTTP");
    }
    EXPECT_EQ(fileRequests().size(), 1u);
    // A 404 will not change on a second try, so it is neither retried nor waited for.
    EXPECT_TRUE(clock.delays().empty());
}

TEST_F(FileDownloaderTest, ServerErrorsAreRetriedWithBackoff) {
    auto f = serve("w.bin", content(100));
    // A count of -1 keeps the fault in force for every request, so all attempts fail.
    hub.addFault("w.bin", FakeHub::Fault::reply(500, "oops"), -1);
    auto e = caught<DownloadError>([&] { ensure(f, dir / "w.bin"); });
    EXPECT_EQ(e.kind(), DownloadError::Kind::downloadFailed);
    EXPECT_EQ(fileRequests().size(), 4u);
    // Four attempts have three gaps, and the wait doubles from 1 second. There is no wait after
    // the last attempt, as nothing follows it.
    EXPECT_EQ(clock.delays(), (std::vector<double>{1, 2, 4}));
    EXPECT_FALSE(fs::exists(dir / "w.bin"));
}

TEST_F(FileDownloaderTest, RateLimitsWaitAsTheServerAsks) {
    auto data = content(1000);
    auto f = serve("w.bin", data);
    hub.addFault("w.bin", FakeHub::Fault::retryLater(429, "7"));
    hub.addFault("w.bin", FakeHub::Fault::reply(503));
    hub.addFault("w.bin", FakeHub::Fault::retryLater(503, "Sun, 06 Nov 1994 08:49:37 GMT"));  // long past
    EXPECT_EQ(ensure(f, dir / "w.bin"), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(readFile(dir / "w.bin"), data);
    // The 429 is obeyed with 7 seconds. The plain 503 falls back to backoff and waits 2 rather
    // than 1, because the step follows the attempt number and not the number of backoffs used so
    // far. The past date gives no usable wait, so the third gap is 4.
    EXPECT_EQ(clock.delays(), (std::vector<double>{7, 2, 4}));
    EXPECT_TRUE(logs.contains("Retrying in 7.0s (server Retry-After)."));
    EXPECT_TRUE(logs.contains("Rate limited while downloading w.bin (HTTP 429)"));
}

TEST_F(FileDownloaderTest, ARateLimitAfterTheLastAttemptIsThrownUnwrapped) {
    auto f = serve("w.bin", content(1000));
    hub.addFault("w.bin", FakeHub::Fault::retryLater(429, "100"), -1);
    auto e = caught<DownloadError>([&] { ensure(f, dir / "w.bin"); });
    // A lasting 500 ends as downloadFailed with the cause inside, but a lasting rate limit keeps
    // its own kind, so callers can read the status code directly.
    EXPECT_EQ(e.kind(), DownloadError::Kind::rateLimited);
    EXPECT_EQ(e.statusCode(), 429);
    // The server asks for 100 seconds each time and each wait is cut to 30.
    EXPECT_EQ(clock.delays(), (std::vector<double>{30, 30, 30}));
}

TEST_F(FileDownloaderTest, AnHtmlContentTypeIsRefusedAndNothingIsCached) {
    auto f = serve("w.bin", content(1000));
    // The body contains no markup, so the header alone decides. The type arrives in mixed case and
    // is reported in lower case, which shows that it is normalised before the comparison.
    hub.addFault("w.bin", FakeHub::Fault::reply(200, "not really html", "TEXT/HTML; Charset=UTF-8"), -1);
    auto e = caught<DownloadError>([&] { ensure(f, dir / "w.bin"); });
    EXPECT_EQ(e.kind(), DownloadError::Kind::invalidArtifact);
    EXPECT_EQ(e.reason(), "server returned Content-Type: text/html; charset=utf-8");
    EXPECT_EQ(fileRequests().size(), 4u);
    EXPECT_FALSE(fs::exists(dir / "w.bin"));
    EXPECT_FALSE(fs::exists(FileDownloader::partialFileFor(dir / "w.bin")));
}

TEST_F(FileDownloaderTest, AnHtmlBodyIsRefusedAndThenRetried) {
    auto data = content(1000);
    auto f = serve("w.bin", data);
    // The header looks harmless here, so the body must give it away, despite the leading newline
    // and the lower-case doctype. The body is also only 27 bytes instead of 1000, yet the logged
    // reason is the markup and not the size.
    hub.addFault("w.bin", FakeHub::Fault::reply(200, "\n<!doctype html><p>busy</p>", "application/octet-stream"));
    EXPECT_EQ(ensure(f, dir / "w.bin"), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(readFile(dir / "w.bin"), data);
    EXPECT_TRUE(logs.contains("response body begins with HTML markup"));
}

TEST_F(FileDownloaderTest, AWrongSizeIsRefusedAndNothingIsCached) {
    hub.addFile(kDownloaderRepo, "w.bin", content(10));
    // The hub holds 10 bytes and the listing claims 12. The partial is deleted as well, because
    // its content is wrong and not merely unfinished.
    RemoteFile f{"w.bin", 12, std::nullopt};
    auto e = caught<DownloadError>([&] { ensure(f, dir / "w.bin"); });
    EXPECT_EQ(e.reason(), "size mismatch (expected 12 bytes, got 10)");
    EXPECT_FALSE(fs::exists(dir / "w.bin"));
    EXPECT_FALSE(fs::exists(FileDownloader::partialFileFor(dir / "w.bin")));
}

TEST_F(FileDownloaderTest, ABodyLongerThanTheListingStopsAtTheListedSize) {
    // The listing says 85,041 bytes; the server has 4 MiB, sent with its
    // length or, worse, without one.
    constexpr std::int64_t listed = 85041;
    hub.addGeneratedFile(kDownloaderRepo, "w.bin", std::int64_t{4} << 20);
    for (bool sized : {true, false}) {
        SCOPED_TRACE(sized ? "with Content-Length" : "chunked");
        hub.clearFaults();
        // Without a Content-Length the excess cannot be known from the headers, so the limit has
        // to be enforced while the body is being read.
        if (!sized) hub.addFault("w.bin", FakeHub::Fault::withoutSize(), -1);
        const fs::path dest = dir / (sized ? "sized.bin" : "chunked.bin");
        // Keeps the highest value reported and not the last, since a retry may start counting
        // again from a lower number.
        std::int64_t most = 0;
        auto e = caught<DownloadError>([&] {
            ensure(RemoteFile{"w.bin", listed, std::nullopt}, dest, DownloadConfig::defaultConfig(),
                   [&](std::int64_t written, std::int64_t) { most = std::max(most, written); });
        });
        EXPECT_EQ(e.kind(), DownloadError::Kind::invalidArtifact);
        EXPECT_EQ(e.reason(), "body longer than the listed 85041 bytes");
        // Progress must stay within the listed size even in the attempt that fails, so a caller's
        // percentage cannot pass 100.
        EXPECT_LE(most, listed);
        EXPECT_FALSE(fs::exists(dest));
        EXPECT_FALSE(fs::exists(FileDownloader::partialFileFor(dest)));
    }
}

TEST_F(FileDownloaderTest, ABodyThatNeverEndsStopsAtTheListedSize) {
    // No file is registered with the hub; the standing fault answers each request by itself. Such
    // a body has no end to wait for, so the download finishes only because it stops at the listed
    // 100000 bytes.
    hub.addFault("w.bin", FakeHub::Fault::endlessBody(content(4096), "application/octet-stream"), -1);
    std::int64_t most = 0;
    auto e = caught<DownloadError>([&] {
        ensure(RemoteFile{"w.bin", 100000, std::nullopt}, dir / "w.bin", DownloadConfig::defaultConfig(),
               [&](std::int64_t written, std::int64_t) { most = std::max(most, written); });
    });
    EXPECT_EQ(e.reason(), "body longer than the listed 100000 bytes");
    EXPECT_LE(most, 100000);
    EXPECT_FALSE(fs::exists(FileDownloader::partialFileFor(dir / "w.bin")));
}

// A file listed without a size still stops at a ceiling (16 GiB by default;
// 1 MiB here), however its body comes, and leaves nothing behind; one below
// the ceiling downloads as before.
TEST_F(FileDownloaderTest, AFileListedWithoutASizeStopsAtTheCeiling) {
    constexpr std::int64_t ceiling = std::int64_t{1} << 20;
    DownloadConfig config;
    config.maximumUnlistedFileBytes = ceiling;
    hub.addGeneratedFile(kDownloaderRepo, "big.bin", 4 * ceiling);
    // Exactly as large as the ceiling: 1048576 bytes are accepted and the error is for bodies that
    // are longer. The big file is four times that size.
    hub.addGeneratedFile(kDownloaderRepo, "small.bin", ceiling);
    struct Case {
        const char* name;
        const char* file;
        std::optional<FakeHub::Fault> fault;
    };
    const Case cases[] = {
        {"with Content-Length", "big.bin", std::nullopt},
        {"chunked", "big.bin", FakeHub::Fault::withoutSize()},
        {"never ending", "big.bin", FakeHub::Fault::endlessBody(content(4096), "application/octet-stream")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        hub.clearFaults();
        if (c.fault) hub.addFault(c.file, *c.fault, -1);
        const fs::path dest = dir / (std::string(c.name) + ".bin");
        std::int64_t most = 0;
        // Filled inside the guarded call and checked with ASSERT_TRUE afterwards, so that the
        // checks below do not read an empty optional.
        std::optional<DownloadError> e;
        // Without a bound the endless body would fill the disk: the guard ends such a run.
        testsupport::finishesWithin("FileDownloader::ensure of a file past the ceiling", [&] {
            e = caught<DownloadError>([&] {
                ensure(RemoteFile{c.file, -1, std::nullopt}, dest, config,
                       [&](std::int64_t written, std::int64_t) { most = std::max(most, written); });
            });
        });
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind(), DownloadError::Kind::invalidArtifact);
        EXPECT_EQ(e->reason(), "body longer than 1048576 bytes, the most a file listed without a size may have");
        EXPECT_LE(most, ceiling);
        EXPECT_FALSE(fs::exists(dest));
        EXPECT_FALSE(fs::exists(FileDownloader::partialFileFor(dest)));
    }
    hub.clearFaults();
    EXPECT_EQ(ensure(RemoteFile{"small.bin", -1, std::nullopt}, dir / "small.bin", config),
              FileDownloader::Outcome::downloaded);
    EXPECT_EQ(FakeHub::generatedFileMismatch(dir / "small.bin", ceiling), "");
    EXPECT_EQ(DownloadConfig::defaultConfig().maximumUnlistedFileBytes, std::int64_t{16} << 30);
}

TEST_F(FileDownloaderTest, TheListedChecksumIsVerifiedBeforeTheFileIsPlaced) {
    auto data = content(20000);
    hub.addFile(kDownloaderRepo, "w.bin", data);
    RemoteFile good{"w.bin", 20000, platform::net::sha256Hex(data)};
    // Sixty-four hex digits have the right form for a SHA-256, so this is refused as a mismatch
    // and not as a malformed value.
    RemoteFile bad{"w.bin", 20000, std::string(64, 'a')};
    auto e = caught<DownloadError>([&] { ensure(bad, dir / "bad.bin"); });
    EXPECT_EQ(e.kind(), DownloadError::Kind::invalidArtifact);
    // Searching backwards from position 0 can match only at the start, which makes this a test for
    // a prefix. The computed checksum later in the message is left open.
    EXPECT_EQ(e.reason().rfind("sha256 mismatch (expected " + std::string(64, 'a'), 0), 0u);
    EXPECT_FALSE(fs::exists(dir / "bad.bin"));
    EXPECT_FALSE(fs::exists(FileDownloader::partialFileFor(dir / "bad.bin")));

    // Upper-case hex is the same checksum.
    std::string upper = *good.sha256;
    // The cast to unsigned char is required, because toupper is undefined for negative values
    // other than EOF.
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    good.sha256 = upper;
    EXPECT_EQ(ensure(good, dir / "good.bin"), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(readFile(dir / "good.bin"), data);
}

TEST_F(FileDownloaderTest, AStalledBodyIsDetectedAndResumed) {
    auto data = content(300000);
    auto f = serve("w.bin", data);
    hub.addFault("w.bin", FakeHub::Fault::stalled(100000));
    // Wide enough for the first bytes to arrive before the first tick on a slow machine.
    DownloadConfig config{1800, 1, 1.0, 4};
    EXPECT_EQ(ensure(f, dir / "w.bin", config), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(readFile(dir / "w.bin"), data);
    auto log = fileRequests();
    ASSERT_EQ(log.size(), 2u);
    // A stall counts as a retryable interruption: the 100000 bytes that arrived before it are kept
    // and the retry continues from there.
    EXPECT_EQ(log[1].header("Range"), "bytes=100000-");
    EXPECT_TRUE(logs.contains("Download of w.bin stalled (<1 bytes in 1s); cancelling for retry."));
    EXPECT_TRUE(logs.contains("no meaningful progress"));
}

TEST_F(FileDownloaderTest, CancellationStopsTheDownloadAndKeepsThePartial) {
    auto f = serve("w.bin", content(300000));
    hub.addFault("w.bin", FakeHub::Fault::stalled(50000));
    platform::system::CancellationToken token;
    // Cancels from a second thread, because ensure blocks this one. It waits first for the request
    // and then, for about 30 seconds at most, for the partial to appear; cancelling earlier could
    // leave no partial and fail the last checks.
    std::thread canceller([&] {
        hub.waitForInFlight(1, std::chrono::seconds(30));
        for (int i = 0; i < 30000 && !fs::exists(FileDownloader::partialFileFor(dir / "w.bin")); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        token.cancel();
    });
    {
        platform::system::CancellationScope scope(token);
        // Must stay an EXPECT_: an ASSERT_ would return before the join below, and destroying a
        // thread that is still joinable terminates the program.
        EXPECT_THROW(ensure(f, dir / "w.bin"), zuruduve::CancellationError);
    }
    canceller.join();
    // Cancellation is not treated as a failed attempt, so there is no wait and no second request.
    // The partial stays so that a later call can resume.
    EXPECT_TRUE(clock.delays().empty());
    EXPECT_EQ(fileRequests().size(), 1u);
    EXPECT_TRUE(fs::exists(FileDownloader::partialFileFor(dir / "w.bin")));
    EXPECT_FALSE(fs::exists(dir / "w.bin"));
}

TEST_F(FileDownloaderTest, TheTokenNeverReachesASecondHost) {
    // Another loopback address serves as a different host, so the redirect crosses hosts without
    // leaving the machine.
    FakeHub cdn("127.0.0.2");
    auto data = content(50000);
    cdn.addFile(kDownloaderRepo, "w.bin", data);
    hub.addFault("w.bin", FakeHub::Fault::redirect(cdn.resolveURL(kDownloaderRepo, "w.bin"), 302));
    env.set("HF_TOKEN", "hf_TopSecret123");
    RemoteFile f{"w.bin", 50000, std::nullopt};
    EXPECT_EQ(ensure(f, dir / "w.bin"), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(readFile(dir / "w.bin"), data);
    ASSERT_EQ(fileRequests().size(), 1u);
    EXPECT_EQ(fileRequests()[0].header("Authorization"), "Bearer hf_TopSecret123");
    ASSERT_EQ(cdn.requests().size(), 1u);
    EXPECT_FALSE(cdn.requests()[0].header("Authorization"));
    // The search leaves out the token's prefix, so a message that masked only the first characters
    // would still be caught.
    for (const auto& e : logs.entries()) EXPECT_EQ(e.message.find("TopSecret"), std::string::npos) << e.message;
}

TEST_F(FileDownloaderTest, TheTokenIsNotSentWhenTheHubIsAnotherHost) {
    FakeHub other("127.0.0.2");
    auto data = content(100);
    other.addFile(kDownloaderRepo, "w.bin", data);
    env.set("HF_TOKEN", "hf_TopSecret123");
    // Moves the configured hub to the second server. The token follows this setting and not a
    // fixed host name, so the fixture's own hub now counts as a foreign host.
    env.set("REGISTRY_URL", other.baseURL());
    // The file comes from the configured hub; the token only goes there.
    EXPECT_EQ(ensure(RemoteFile{"w.bin", 100, std::nullopt}, dir / "w.bin"), FileDownloader::Outcome::downloaded);
    EXPECT_EQ(other.requests()[0].header("Authorization"), "Bearer hf_TopSecret123");
    // A fetch of a URL on a host other than the configured hub carries none.
    hub.addFile(kDownloaderRepo, "v.json", "{}");
    EXPECT_EQ(FileDownloader::fetchData(hub.resolveURL(kDownloaderRepo, "v.json"), "v", 1, 1), "{}");
    EXPECT_FALSE(hub.requests()[0].header("Authorization"));
}

TEST_F(FileDownloaderTest, AnEmptyTokenSendsNoHeader) {
    // A variable that is set but empty must count as no token; otherwise a Bearer header without a
    // value would be sent.
    env.set("HF_TOKEN", "");
    auto f = serve("w.bin", content(100));
    ensure(f, dir / "w.bin");
    EXPECT_FALSE(fileRequests()[0].header("Authorization"));
}

TEST_F(FileDownloaderTest, ABlockingFileIsReplacedOnlyWhenRecovering) {
    auto data = content(100);
    auto f = serve("a/b/w.bin", data);
    writeFile(dir / "repo/a", "not a folder");
    EXPECT_THROW(ensure(f, dir / "repo/a/b/w.bin"), fs::filesystem_error);
    // A blocking file at or outside the root is never removed.
    EXPECT_THROW(FileDownloader::ensure(f, kDownloaderRepo, dir / "repo/a/b/w.bin", "main", dir / "repo/a/b"), std::exception);
    EXPECT_EQ(readFile(dir / "repo/a"), "not a folder");
    // With the root at repo, the blocker repo/a lies strictly inside it and may be replaced by a
    // folder.
    EXPECT_EQ(FileDownloader::ensure(f, kDownloaderRepo, dir / "repo/a/b/w.bin", "main", dir / "repo"),
              FileDownloader::Outcome::downloaded);
    EXPECT_EQ(readFile(dir / "repo/a/b/w.bin"), data);
    EXPECT_TRUE(logs.contains("Removing file blocking directory creation: " + (dir / "repo/a").string()));
}

TEST_F(FileDownloaderTest, AnUnparsableUrlIsRefusedBeforeAnyRequest) {
    RemoteFile f{"w.bin", 10, std::nullopt};
    // The space in the repository name makes the URL invalid. The registry's own error comes
    // through as it is, not wrapped in a DownloadError.
    EXPECT_THROW(FileDownloader::ensure(f, "bad repo", dir / "w.bin", "main", {}), zuruduve::ModelRegistry::Error);
    EXPECT_TRUE(hub.requests().empty());
}

TEST_F(FileDownloaderTest, WithoutAPartialPathATemporaryOneIsUsed) {
    auto data = content(1000);
    hub.addFile(kDownloaderRepo, "w.bin", data);
    platform::net::HttpRequest req(hub.resolveURL(kDownloaderRepo, "w.bin"), 1800);
    auto out = FileDownloader::download(req, "w.bin", 1000, std::nullopt, nullptr, 1, 1,
                                        DownloadConfig::defaultConfig(), std::nullopt);
    EXPECT_EQ(out.extension(), ".partial");
    EXPECT_EQ(out.parent_path(), fs::temp_directory_path());
    EXPECT_EQ(readFile(out), data);
    // The returned file is in the system's temporary folder, outside the fixture's directory, so
    // the caller has to remove it.
    fs::remove(out);
}

TEST_F(FileDownloaderTest, FetchDataChecksWhatItReceives) {
    hub.addFile(kDownloaderRepo, "vocab.json", "{\"a\":1}");
    EXPECT_EQ(FileDownloader::fetchData(hub.resolveURL(kDownloaderRepo, "vocab.json"), "vocab", 4, 1), "{\"a\":1}");

    // An empty body is an error for fetchData, even with status 200; ensure, by contrast, creates
    // an empty file when the listing says 0 bytes. Three attempts give the two waits checked
    // below.
    hub.addFault("vocab.json", FakeHub::Fault::reply(200, ""), -1);
    auto empty = caught<DownloadError>([&] { FileDownloader::fetchData(hub.resolveURL(kDownloaderRepo, "vocab.json"), "vocab", 3, 1); });
    EXPECT_EQ(empty.reason(), "empty file");
    EXPECT_EQ(clock.delays(), (std::vector<double>{1, 2}));
    // The fault above has no end, so it must be cleared before the next one can take effect.
    hub.clearFaults();

    // From here each fault is used up by a fetch with a single attempt, so the cases do not run
    // into each other.
    hub.addFault("vocab.json", FakeHub::Fault::html());
    auto html = caught<DownloadError>([&] { FileDownloader::fetchData(hub.resolveURL(kDownloaderRepo, "vocab.json"), "vocab", 1, 1); });
    EXPECT_EQ(html.reason(), "server returned Content-Type: text/html; charset=utf-8");

    hub.addFault("vocab.json", FakeHub::Fault::reply(200, "<html><body>x</body></html>", "application/json"));
    auto markup = caught<DownloadError>([&] { FileDownloader::fetchData(hub.resolveURL(kDownloaderRepo, "vocab.json"), "v", 1, 1); });
    EXPECT_EQ(markup.reason(), "response body begins with HTML markup");

    auto missing = caught<DownloadError>([&] { FileDownloader::fetchData(hub.resolveURL(kDownloaderRepo, "nope.json"), "v", 4, 1); });
    EXPECT_EQ(missing.kind(), DownloadError::Kind::downloadFailed);
    // The error carries the label given by the caller and not the file name from the URL.
    EXPECT_EQ(missing.path(), "v");

    hub.addFault("vocab.json", FakeHub::Fault::retryLater(429, "3"));
    EXPECT_EQ(FileDownloader::fetchData(hub.resolveURL(kDownloaderRepo, "vocab.json"), "vocab", 2, 1), "{\"a\":1}");
    EXPECT_TRUE(logs.contains("Rate limited while fetching vocab (HTTP 429)"));
    // The clock keeps the waits of the earlier fetches in this test, so only the last entry
    // belongs to this one.
    EXPECT_EQ(clock.delays().back(), 3.0);
}

// A link planted where the partial file or the destination goes is never
// followed: the link goes, the file is fetched from its first byte, and what
// the link pointed to (outside the models folder) stays as it was.
TEST_F(FileDownloaderTest, APlantedLinkIsRemovedAndNeverFollowed) {
    const auto data = content(60000);
    const auto f = serve("config.json", data);
    testsupport::TempDirectory elsewhere("planted-target");
    const fs::path target = elsewhere / "victim.json";
    struct Case {
        const char* name;
        bool atPartial;
    };
    for (const Case c : {Case{"partial", true}, Case{"destination", false}}) {
        SCOPED_TRACE(c.name);
        const fs::path dest = dir / c.name / "config.json";
        const fs::path partial = FileDownloader::partialFileFor(dest);
        fs::create_directories(dest.parent_path());
        // Written again for each case, so damage done in the first cannot hide or cause a failure
        // in the second.
        writeFile(target, "precious");
        if (c.atPartial) {
            fs::create_symlink(target, partial);
            // A sidecar that would make the link's target look like a resumable start.
            writeFile(FileDownloader::validatorFileFor(partial), hub.etag(kDownloaderRepo, "config.json"));
        } else {
            // The link leads to an existing file, yet it must not be reported as alreadyPresent,
            // unlike a real file or folder at the destination.
            fs::create_symlink(target, dest);
        }
        // Keeps the request count below separate for each case.
        hub.clearRequests();
        EXPECT_EQ(ensure(f, dest), FileDownloader::Outcome::downloaded);
        // Compared with EXPECT_TRUE so that a failure prints a size instead of up to 60000 bytes
        // of binary data.
        EXPECT_TRUE(readFile(target) == "precious") << fs::file_size(target) << " bytes";
        EXPECT_FALSE(fs::is_symlink(dest));
        EXPECT_TRUE(readFile(dest) == data);
        // symlink_status looks at the link itself. A plain exists follows links and would overlook
        // one left behind with its target gone.
        EXPECT_FALSE(fs::exists(fs::symlink_status(partial)));
        EXPECT_FALSE(fs::exists(FileDownloader::validatorFileFor(partial)));
        ASSERT_EQ(fileRequests().size(), 1u);
        EXPECT_FALSE(fileRequests()[0].header("Range"));
    }
}

// A file found complete at its destination takes its stale partial state
// with it.
TEST_F(FileDownloaderTest, APresentFileDropsItsStalePartialState) {
    const auto f = serve("a.bin", content(100));
    writeFile(dir / "a.bin", content(100));
    const fs::path partial = FileDownloader::partialFileFor(dir / "a.bin");
    writeFile(partial, content(40));
    // With the hub's real etag, this pair would be a valid start for a resume. It is dropped
    // because the destination already exists, and that takes no request.
    writeFile(FileDownloader::validatorFileFor(partial), hub.etag(kDownloaderRepo, "a.bin"));
    EXPECT_EQ(ensure(f, dir / "a.bin"), FileDownloader::Outcome::alreadyPresent);
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_FALSE(fs::exists(FileDownloader::validatorFileFor(partial)));
    EXPECT_TRUE(fileRequests().empty());
}

// The loopback exemption of the token rule is for a direct connection: a
// plain-http request through a proxy never carries the token, however the
// request is made; a direct one to the loopback hub still does.
TEST_F(FileDownloaderTest, TheTokenNeverGoesToAProxyInTheClear) {
    env.set("HF_TOKEN", "hf_TopSecret123");
    const auto data = content(5000);
    const auto f = serve("w.bin", data);
    platform::net::SessionConfiguration viaProxy;
    // The hub acts as its own proxy, so it records the requests as a proxy would receive them and
    // marks them with viaProxy.
    viaProxy.proxies.http = platform::net::ProxyEndpoint{hub.host(), hub.port()};

    EXPECT_EQ(FileDownloader::ensure(f, kDownloaderRepo, dir / "w.bin", "main", {}, DownloadConfig::defaultConfig(), viaProxy),
              FileDownloader::Outcome::downloaded);
    EXPECT_EQ(readFile(dir / "w.bin"), data);
    // ensure and fetchData are both sent through the proxy, so the rule is checked for each of the
    // two ways to make a request.
    EXPECT_EQ(FileDownloader::fetchData(hub.resolveURL(kDownloaderRepo, "w.bin"), "w.bin", 1, 0, viaProxy), data);
    ASSERT_EQ(hub.requests().size(), 2u);
    for (const auto& r : hub.requests()) {
        EXPECT_TRUE(r.viaProxy) << r.path;
        EXPECT_FALSE(r.header("Authorization")) << r.path;
    }

    hub.clearRequests();
    // The same URL without the proxy settings goes straight to the loopback hub, where plain http
    // is accepted for the token. This shows that the proxy, and not the scheme, kept it back
    // above.
    EXPECT_EQ(FileDownloader::fetchData(hub.resolveURL(kDownloaderRepo, "w.bin"), "w.bin", 1, 0), data);
    ASSERT_EQ(hub.requests().size(), 1u);
    EXPECT_FALSE(hub.requests()[0].viaProxy);
    EXPECT_EQ(hub.requests()[0].header("Authorization"), "Bearer hf_TopSecret123");
}
