/*
 * Checks the object that receives one streamed HTTP reply, writes it to a partial file and settles
 * the result of the transfer. Most tests play the transport themselves: they attach a task where
 * one is needed, deliver the response head, then data, then the completion, and read the outcome
 * from answer(), which returns the response or throws. Problems the delegate finds itself, such as
 * a stall or a refused range, must win over the cancellation error they cause in the transport.
 * The fixture tests at the end run the same path through FileDownloader against a local fake
 * server.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/net/HttpSession.hpp"
#include "platform/net/UrlError.hpp"
#include "platform/system/Error.hpp"
#include "tests/support/FakeHub.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"
#include "zuruduve/Shared/Download/FileDownloader.hpp"
#include "zuruduve/Shared/Download/StreamingDownloadDelegate.hpp"

using platform::net::HttpCompletion;
using platform::net::HttpResponse;
using platform::net::HttpStreamDelegate;
using platform::net::UrlError;
using testsupport::FakeHub;
using zuruduve::DownloadError;
using zuruduve::StreamingDownloadDelegate;

namespace {

// The callback keeps a pointer to this object, so it has to outlive the delegate it is given to.
// Each pair is the bytes written so far and the expected total.
struct Progress {
    std::vector<std::pair<std::int64_t, std::int64_t>> reports;
    StreamingDownloadDelegate::ProgressCallback callback() {
        return [this](std::int64_t w, std::int64_t e) { reports.emplace_back(w, e); };
    }
};

// A length of -1 means the reply did not announce one.
HttpResponse head(int status, std::vector<std::pair<std::string, std::string>> fields = {},
                  std::int64_t length = -1) {
    HttpResponse r;
    r.statusCode = status;
    for (auto& [k, v] : fields) r.headers.add(k, v);
    r.expectedContentLength = length;
    return r;
}

// The tests do not start this task: they call the delegate directly and use the task to see
// whether it was cancelled.
std::shared_ptr<platform::net::HttpTask> idleTask(platform::net::HttpSession& session) {
    return session.makeTask(platform::net::HttpRequest("http://127.0.0.1:9/never"));
}

// Turns the DownloadError thrown by answer() into its kind. Exceptions of other types pass through
// and fail the test.
DownloadError::Kind downloadKind(const StreamingDownloadDelegate& d) {
    try {
        d.answer();
    } catch (const DownloadError& e) {
        return e.kind();
    }
    return DownloadError::Kind::invalidResponse;
}

}  // namespace

// The watchdog needs a positive byte floor and a positive window. NaN is a case of its own, as
// comparisons with it are false and a plain check for window <= 0 would let it through. A floor of
// 1 byte is enough to arm it, and completion disarms it.
TEST(StreamingDownloadDelegate, NoWatchdogWithoutAWindowOrAByteFloor) {
    platform::net::HttpSession session;
    testsupport::TempDirectory dir;
    for (auto [bytes, window] : std::initializer_list<std::pair<std::int64_t, double>>{
             {0, 120}, {-1, 120}, {1048576, 0}, {1048576, -5}, {1048576, std::nan("")}}) {
        auto d = StreamingDownloadDelegate::make(dir / "p", 0, "p", bytes, window, nullptr, nullptr);
        d->attach(idleTask(session));
        EXPECT_FALSE(d->hasWatchdog()) << bytes << " " << window;
    }
    auto armed = StreamingDownloadDelegate::make(dir / "p", 0, "p", 1, 120, nullptr, nullptr);
    armed->attach(idleTask(session));
    EXPECT_TRUE(armed->hasWatchdog());
    armed->didComplete(HttpCompletion{head(200), nullptr});
    EXPECT_FALSE(armed->hasWatchdog());
}

// The reply may be appended because its range starts at 100, which is both the requested offset
// and the size of the file on disk. The expected total is the 5000 from the range, not the 100
// bytes of this reply, and progress counts the whole file: 100 + 4 = 104.
TEST(StreamingDownloadDelegate, AppendsAPartialReplyThatContinuesTheFile) {
    testsupport::TempDirectory dir;
    testsupport::writeFile(dir / "f.partial", std::string(100, 'a'));
    Progress progress;
    auto d = StreamingDownloadDelegate::make(dir / "f.partial", 100, "f", 0, 0, progress.callback(), nullptr);
    EXPECT_EQ(d->didReceiveResponse(head(206, {{"Content-Range", "bytes 100-199/5000"}}, 100)),
              HttpStreamDelegate::Disposition::allow);
    EXPECT_EQ(d->bytesWritten(), 100);
    EXPECT_EQ(d->expectedTotal(), 5000);
    d->didReceiveData("bbbb", 4);
    d->didComplete(HttpCompletion{head(206), nullptr});
    EXPECT_EQ(testsupport::readFile(dir / "f.partial"), std::string(100, 'a') + "bbbb");
    EXPECT_EQ(progress.reports, (std::vector<std::pair<std::int64_t, std::int64_t>>{{104, 5000}}));
    EXPECT_EQ(d->answer().statusCode, 206);
}

// A total named in the range wins. With a star in its place the total is offset plus length, 10 +
// 10 = 20, or unknown when there is no length. A full reply uses its length alone. The two cases
// with the largest length check that the sum cannot overflow: 30 is taken as named, and an
// unreadable total gives -1.
TEST(StreamingDownloadDelegate, ExpectedTotals) {
    testsupport::TempDirectory dir;
    struct Case {
        int status;
        std::vector<std::pair<std::string, std::string>> fields;
        std::int64_t length;
        std::int64_t offset;
        std::int64_t total;
    };
    const auto maxLen = std::numeric_limits<std::int64_t>::max();
    for (const Case& c : std::initializer_list<Case>{
             {206, {{"Content-Range", "bytes 10-19/*"}}, 10, 10, 20},
             {206, {{"Content-Range", "bytes 10-19/*"}}, -1, 10, -1},
             {200, {}, 42, 0, 42},
             {200, {}, -1, 0, -1},
             {206, {{"Content-Range", "bytes 10-19/30"}}, maxLen, 10, 30},
             {206, {{"Content-Range", "bytes 10-19/x"}}, maxLen, 10, -1},
         }) {
        // Each case starts from a clean file that holds as many bytes as the offset says, because
        // a partial reply that does not fit the file on disk is refused.
        std::filesystem::remove(dir / "f");
        if (c.offset > 0) testsupport::writeFile(dir / "f", std::string(static_cast<std::size_t>(c.offset), 'a'));
        auto d = StreamingDownloadDelegate::make(dir / "f", c.offset, "f", 0, 0, nullptr, nullptr);
        ASSERT_EQ(d->didReceiveResponse(head(c.status, c.fields, c.length)), HttpStreamDelegate::Disposition::allow);
        EXPECT_EQ(d->expectedTotal(), c.total) << c.status << " " << c.length;
    }
}

// A 200 reply carries the whole file even though a resume at 1000 was asked for, so the old bytes
// have to go; appending would leave 1003 bytes of mixed content. The count restarts at 0 as soon
// as the head arrives, which makes the first report 3 of 3 rather than 1003.
TEST(StreamingDownloadDelegate, AFullReplyRewritesThePartialFile) {
    testsupport::TempDirectory dir;
    testsupport::writeFile(dir / "f", std::string(1000, 'o'));
    Progress progress;
    auto d = StreamingDownloadDelegate::make(dir / "f", 1000, "f", 0, 0, progress.callback(), nullptr);
    d->didReceiveResponse(head(200, {}, 3));
    EXPECT_EQ(d->bytesWritten(), 0);
    d->didReceiveData("new", 3);
    d->didComplete(HttpCompletion{head(200), nullptr});
    EXPECT_EQ(testsupport::readFile(dir / "f"), "new");
    EXPECT_EQ(progress.reports.front(), (std::pair<std::int64_t, std::int64_t>{3, 3}));
}

// An error page must not end up in the model file, so its body is dropped and no file is created.
// The status is not an exception at this level: the reply is allowed to finish, answer() returns
// the 404 for the caller to judge, and the response callback sees the head once.
TEST(StreamingDownloadDelegate, AnUnsuccessfulStatusWritesNothing) {
    testsupport::TempDirectory dir;
    std::vector<int> seen;
    auto d = StreamingDownloadDelegate::make(dir / "f", 0, "f", 0, 0, nullptr,
                                             [&](const HttpResponse& r) { seen.push_back(r.statusCode); });
    EXPECT_EQ(d->didReceiveResponse(head(404, {{"Content-Type", "text/html"}})), HttpStreamDelegate::Disposition::allow);
    d->didReceiveData("<html>nope</html>", 17);
    d->didComplete(HttpCompletion{head(404), nullptr});
    EXPECT_FALSE(std::filesystem::exists(dir / "f"));
    EXPECT_EQ(d->answer().statusCode, 404);
    EXPECT_EQ(seen, std::vector<int>{404});
}

// The three headers fail in different ways: the range starts at 500 instead of 1000, it names no
// start at all, or it is missing. Data that still arrives after the refusal must not reach the
// file, so its 1000 bytes stay as they were for a later attempt. The transport then reports a
// cancellation, but the answer stays invalidArtifact.
TEST(StreamingDownloadDelegate, APartialReplyAtTheWrongOffsetIsRefused) {
    testsupport::TempDirectory dir;
    testsupport::writeFile(dir / "f", std::string(1000, 'a'));
    for (auto range : {std::string("bytes 500-999/2000"), std::string("bytes */2000"), std::string()}) {
        auto d = StreamingDownloadDelegate::make(dir / "f", 1000, "f", 0, 0, nullptr, nullptr);
        std::vector<std::pair<std::string, std::string>> fields;
        if (!range.empty()) fields.emplace_back("Content-Range", range);
        EXPECT_EQ(d->didReceiveResponse(head(206, fields, 500)), HttpStreamDelegate::Disposition::cancel) << range;
        d->didReceiveData("zzzz", 4);
        d->didComplete(HttpCompletion{head(206), std::make_exception_ptr(UrlError(UrlError::Code::cancelled))});
        EXPECT_EQ(downloadKind(*d), DownloadError::Kind::invalidArtifact) << range;
        EXPECT_EQ(testsupport::readFile(dir / "f"), std::string(1000, 'a'));
    }
    // The file must also end where the request said it did.
    auto d = StreamingDownloadDelegate::make(dir / "f", 900, "f", 0, 0, nullptr, nullptr);
    // The start matches the requested 900, but the file holds 1000 bytes, so appending would put
    // the data 100 bytes too far on.
    EXPECT_EQ(d->didReceiveResponse(head(206, {{"Content-Range", "bytes 900-1999/2000"}})),
              HttpStreamDelegate::Disposition::cancel);
}

TEST(StreamingDownloadDelegate, NoByteIsWrittenPastTheMaximumSize) {
    // A file of at most 10 bytes, 4 of them kept from an earlier attempt.
    struct Case {
        const char* name;
        HttpResponse head;
        std::vector<std::string> chunks;
        std::string file;  // what the partial file holds afterwards
        bool refused;
        bool atTheHead;  // refused before any byte is written
    };
    // In the second case 4 + 4 = 8 bytes fit, but the next 3 would make 11, so that chunk is
    // dropped whole and the file stays at 8. An announced total of 11 is refused before any byte,
    // which keeps the 4 old ones. A full reply of 11 is refused as well, but the file reads as
    // empty afterwards, since such a reply replaces the kept bytes.
    const Case cases[] = {
        {"exactly the maximum", head(206, {{"Content-Range", "bytes 4-9/10"}}), {"567", "89a"}, "0123567" "89a", false, false},
        {"a chunk that crosses it", head(206, {{"Content-Range", "bytes 4-/*"}}), {"5678", "9ab"}, "01235678", true, false},
        {"a larger announced total", head(206, {{"Content-Range", "bytes 4-10/11"}}), {"56789ab"}, "0123", true, true},
        {"a larger announced length", head(200, {}, 11), {"0123456789a"}, "", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::net::HttpSession session;
        auto task = idleTask(session);
        testsupport::TempDirectory dir;
        testsupport::writeFile(dir / "f", "0123");
        Progress progress;
        auto d = StreamingDownloadDelegate::make(dir / "f", 4, "f", 0, 0, progress.callback(), nullptr, 10);
        d->attach(task);
        // Only a refusal at the head shows in the disposition; a chunk that is too large is found
        // later and has to cancel the attached task instead.
        EXPECT_EQ(d->didReceiveResponse(c.head) == HttpStreamDelegate::Disposition::cancel, c.atTheHead);
        for (const auto& chunk : c.chunks) d->didReceiveData(chunk.data(), chunk.size());
        // The completion carries no transport error, so the refusal alone must make answer()
        // throw.
        d->didComplete(HttpCompletion{c.head, nullptr});
        EXPECT_EQ(testsupport::readFile(dir / "f"), c.file);
        for (const auto& [written, expected] : progress.reports) EXPECT_LE(written, 10);
        EXPECT_EQ(task->isCancelled(), c.refused);
        if (c.refused) {
            EXPECT_EQ(downloadKind(*d), DownloadError::Kind::invalidArtifact);
        } else {
            EXPECT_EQ(d->answer().statusCode, 206);
        }
    }
}

// The task is cancelled as soon as the write fails, since the rest of the download would be
// wasted. That cancellation comes back as a transport error, and the first cause, with its system
// error code, must still be what answer() throws.
TEST(StreamingDownloadDelegate, AFailedWriteCancelsTheTaskAndIsTheAnswer) {
    // Writes to /dev/full fail with "no space left on device".
    platform::net::HttpSession session;
    auto task = idleTask(session);
    auto d = StreamingDownloadDelegate::make("/dev/full", 0, "f", 0, 0, nullptr, nullptr);
    d->attach(task);
    ASSERT_EQ(d->didReceiveResponse(head(206, {{"Content-Range", "bytes 0-3/4"}}, 4)),
              HttpStreamDelegate::Disposition::allow);
    d->didReceiveData("data", 4);
    EXPECT_TRUE(task->isCancelled());
    d->didComplete(HttpCompletion{head(206), std::make_exception_ptr(UrlError(UrlError::Code::cancelled))});
    try {
        d->answer();
        FAIL();
    } catch (const std::filesystem::filesystem_error& e) {
        EXPECT_EQ(e.code(), std::errc::no_space_on_device);
    }
}

TEST(StreamingDownloadDelegate, AStallWinsOverTheTransportError) {
    platform::net::HttpSession session;
    testsupport::TempDirectory dir;
    testsupport::LogCapture logs;
    auto task = idleTask(session);
    auto d = StreamingDownloadDelegate::make(dir / "f", 0, "w.bin", 1048576, 120.9, nullptr, nullptr);
    d->attach(task);
    // Calls the tick by hand, so the window does not have to pass. With 0 bytes against a floor of
    // 1048576 the first tick already stalls.
    d->checkStall();  // nothing arrived in the window
    EXPECT_TRUE(d->isStalled());
    EXPECT_TRUE(task->isCancelled());
    // The log shows the window cut to whole seconds, 120, while the error below keeps the exact
    // 120.9.
    EXPECT_TRUE(logs.contains("Download of w.bin stalled (<1048576 bytes in 120s); cancelling for retry.",
                              "DownloadUtils"));
    d->didComplete(HttpCompletion{std::nullopt, std::make_exception_ptr(UrlError(UrlError::Code::cancelled))});
    try {
        d->answer();
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::stalled);
        EXPECT_EQ(e.window(), 120.9);
    }
}

// The first tick passes although no data has arrived since the head: the byte count of a resumed
// transfer starts with the 1000 kept bytes. By the second tick only 5 more have come, under the
// floor of 10, and that is a stall. The completion brings neither a reply nor an error, and the
// stall is still the answer.
TEST(StreamingDownloadDelegate, AResumedTransferStallsAtItsSecondTick) {
    platform::net::HttpSession session;
    testsupport::TempDirectory dir;
    testsupport::writeFile(dir / "f", std::string(1000, 'a'));
    auto task = idleTask(session);
    auto d = StreamingDownloadDelegate::make(dir / "f", 1000, "f", 10, 120, nullptr, nullptr);
    d->attach(task);
    d->didReceiveResponse(head(206, {{"Content-Range", "bytes 1000-1999/2000"}}));
    d->checkStall();
    EXPECT_FALSE(d->isStalled());
    d->didReceiveData("12345", 5);
    d->checkStall();
    EXPECT_TRUE(d->isStalled());
    d->didComplete(HttpCompletion{std::nullopt, nullptr});
    EXPECT_EQ(downloadKind(*d), DownloadError::Kind::stalled);
}

// The cancellation comes before there is a task to cancel, so the delegate has to remember it and
// act in attach(), which cancels the task and throws without arming a watchdog. The first outcome
// is final: the 200 that completes later must not turn a cancelled call into a success.
TEST(StreamingDownloadDelegate, ACancelledCallerIsAnsweredOnceBeforeAnyRequest) {
    platform::net::HttpSession session;
    testsupport::TempDirectory dir;
    auto task = idleTask(session);
    auto d = StreamingDownloadDelegate::make(dir / "f", 0, "f", 1, 1, nullptr, nullptr);
    d->cancelWaitingTask();
    EXPECT_THROW(d->attach(task), zuruduve::CancellationError);
    EXPECT_TRUE(task->isCancelled());
    EXPECT_TRUE(d->isFinished());
    EXPECT_FALSE(d->hasWatchdog());
    d->didComplete(HttpCompletion{head(200), nullptr});  // too late: changes nothing
    EXPECT_THROW(d->answer(), zuruduve::CancellationError);
}

// A completion with nothing in it must still settle the transfer with an error, or a caller would
// be handed a reply that does not exist.
TEST(StreamingDownloadDelegate, NoResponseAndNoErrorIsAnInvalidResponse) {
    testsupport::TempDirectory dir;
    auto d = StreamingDownloadDelegate::make(dir / "f", 0, "f", 0, 0, nullptr, nullptr);
    d->didComplete(HttpCompletion{});
    EXPECT_EQ(downloadKind(*d), DownloadError::Kind::invalidResponse);
}

// The watchdog against a real transfer.
struct StreamTest : ::testing::Test {
    // Points the downloader at the fake server and clears the proxy variables, so that a proxy set
    // on the machine running the tests does not catch the requests.
    void SetUp() override {
        env.set("REGISTRY_URL", hub.baseURL()).unset("http_proxy").unset("https_proxy");
        hub.addFile(repo, "w.bin", std::string(200000, 'w'));
    }
    FakeHub hub;
    testsupport::ScopedEnvironment env;
    testsupport::TempDirectory dir;
    const std::string repo = "Vuzudarad/stream-coreml";
};

// No head arrives, so the byte count is still 0 at the first tick after 0.2 s and even a floor of
// 1 byte is missed. The partial file is missing afterwards because it is not created until a reply
// has been accepted.
TEST_F(StreamTest, ASilentServerIsAStallAtTheFirstTick) {
    hub.addFault("w.bin", FakeHub::Fault::stalledHead());
    platform::net::HttpRequest req(hub.resolveURL(repo, "w.bin"), 600);
    try {
        zuruduve::FileDownloader::streamDownload(req, dir / "w.partial", 0, "w.bin", 1, 0.2, std::nullopt, nullptr,
                                                 nullptr);
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::stalled);
    }
    EXPECT_FALSE(std::filesystem::exists(dir / "w.partial"));
}

// The server stops after 70000 of the 200000 bytes. A tick that finds new bytes passes, the one
// after it finds none and ends the transfer. What was written stays on disk so that a later
// attempt can resume from it, and the last progress report agrees with the file size.
TEST_F(StreamTest, AStalledBodyKeepsItsBytes) {
    hub.addFault("w.bin", FakeHub::Fault::stalled(70000));
    platform::net::HttpRequest req(hub.resolveURL(repo, "w.bin"), 600);
    std::int64_t last = 0;
    // The window is wide enough for the first bytes to arrive before the first tick on a slow machine.
    EXPECT_THROW(zuruduve::FileDownloader::streamDownload(req, dir / "w.partial", 0, "w.bin", 1, 1.0, std::nullopt,
                                                          [&](std::int64_t w, std::int64_t) { last = w; }, nullptr),
                 DownloadError);
    EXPECT_EQ(std::filesystem::file_size(dir / "w.partial"), 70000u);
    EXPECT_EQ(last, 70000);
}

// The token is cancelled before the call, and the empty request list shows that it is checked
// before anything goes out on the network.
TEST_F(StreamTest, ACancelledCallerMakesNoRequest) {
    platform::system::CancellationToken token;
    token.cancel();
    platform::system::CancellationScope scope(token);
    platform::net::HttpRequest req(hub.resolveURL(repo, "w.bin"), 600);
    EXPECT_THROW(zuruduve::FileDownloader::streamDownload(req, dir / "w.partial", 0, "w.bin", 1, 10, std::nullopt,
                                                          nullptr, nullptr),
                 zuruduve::CancellationError);
    EXPECT_TRUE(hub.requests().empty());
}
