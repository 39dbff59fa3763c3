/*
 * Exercises HttpSession over local sockets, mostly against FakeHub, a test server that serves
 * registered files, answers with scripted faults and logs the requests it gets. A test registers
 * files and faults first, then sends requests through data(), which returns the head and whole
 * body or throws, or through makeTask()->run(), which streams into a Recorder and returns a
 * completion holding an error and a response. It then compares what the client saw with what the
 * hub logged. The tests named TheFakeHub check the server itself, since the others lean on it.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/net/HttpSession.hpp"
#include "platform/net/UrlError.hpp"
#include "platform/system/CancellationToken.hpp"
#include "platform/system/Error.hpp"
#include "tests/support/FakeHub.hpp"
#include "tests/support/ScopedEnvironment.hpp"

using namespace platform::net;
using testsupport::FakeHub;

namespace {

// Forms the start of file paths on the hub: resolveURL puts "/resolve/main/" and the file name
// after it, as the redirect targets below spell out by hand.
const std::string kRepo = "Vuzudarad/test-coreml";

// Collects what a streamed transfer delivers.
class Recorder : public HttpStreamDelegate {
public:
    // The return value decides whether the body follows. Counting the calls lets a test prove that
    // the head came once, or never.
    Disposition didReceiveResponse(const HttpResponse& r) override {
        ++heads;
        head = r;
        return cancelAtHead ? Disposition::cancel : Disposition::allow;
    }
    // The bytes are copied into body before the hook runs, so a hook that cancels the transfer
    // does not lose the chunk that triggered it.
    void didReceiveData(const char* data, std::size_t size) override {
        body.append(data, size);
        ++chunks;
        if (onChunk) onChunk();
    }
    int heads = 0;
    int chunks = 0;
    HttpResponse head;
    std::string body;
    bool cancelAtHead = false;
    // Stays empty unless a test sets it, hence the check before the call: invoking an empty
    // std::function throws.
    std::function<void()> onChunk;
};

// Rethrows the stored exception to get at its type, as an exception_ptr cannot be inspected
// directly. Anything that is not a UrlError becomes unknown, so a comparison with a specific code
// fails instead of the test crashing. The pointer must not be null.
UrlError::Code urlCode(const std::exception_ptr& e) {
    try {
        std::rethrow_exception(e);
    } catch (const UrlError& u) {
        return u.code();
    } catch (...) {
        return UrlError::Code::unknown;
    }
}

// Finds a port by letting the kernel choose one, reading it back and closing the socket. Nothing
// listens there afterwards, so a connection attempt is refused.
int unusedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroing leaves sin_port at 0, which asks bind for any free port; getsockname later
    // overwrites the struct with the real one.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

}  // namespace

TEST(HttpSession, FetchesABodyWithItsHead) {
    FakeHub hub;
    hub.addFile(kRepo, "config.json", "{\"a\":1}");
    HttpSession session;
    auto r = session.data(HttpRequest(hub.resolveURL(kRepo, "config.json")));
    EXPECT_EQ(r.response.statusCode, 200);
    EXPECT_EQ(r.body, "{\"a\":1}");
    EXPECT_EQ(r.response.header("etag"), hub.etag(kRepo, "config.json"));
    EXPECT_EQ(r.response.url, hub.resolveURL(kRepo, "config.json"));
}

// An error status is still a complete HTTP exchange, so data() returns it with its body and does
// not throw. Callers have to check statusCode themselves.
TEST(HttpSession, ReturnsUnsuccessfulStatusesAsResponses) {
    FakeHub hub;
    HttpSession session;
    auto r = session.data(HttpRequest(hub.resolveURL(kRepo, "missing.bin")));
    EXPECT_EQ(r.response.statusCode, 404);
    EXPECT_NE(r.body.find("Entry not found"), std::string::npos);
}

TEST(HttpSession, SendsRequestHeadersAndAUserAgent) {
    FakeHub hub;
    hub.addFile(kRepo, "a.txt", "x");
    HttpSession session;
    HttpRequest req(hub.resolveURL(kRepo, "a.txt"));
    req.setHeader("X-Probe", "yes");
    session.data(req);
    auto log = hub.requests();
    // Must be an ASSERT: with an empty log the test has to stop before log[0] is read.
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].header("X-Probe"), "yes");
    // The request sets no User-Agent, so this value comes from the session.
    EXPECT_EQ(log[0].header("User-Agent"), "zuruduve/0.1");
    EXPECT_EQ(log[0].method, "GET");
}

TEST(HttpSession, RangesAndIfRangeAgainstTheFakeHub) {
    FakeHub hub;
    hub.addFile(kRepo, "w.bin", "0123456789");
    HttpSession session;
    HttpRequest req(hub.resolveURL(kRepo, "w.bin"));
    // An open range runs from offset 4 to the end, so bytes 4 to 9 of the ten come back, six in
    // all.
    req.setHeader("Range", "bytes=4-");
    auto partial = session.data(req);
    EXPECT_EQ(partial.response.statusCode, 206);
    EXPECT_EQ(partial.body, "456789");
    EXPECT_EQ(partial.response.header("Content-Range"), "bytes 4-9/10");
    // This is the length of the part sent, 9 - 4 + 1 = 6, not the 10 bytes of the whole file.
    EXPECT_EQ(partial.response.expectedContentLength, 6);

    // A matching ETag means the file is unchanged, so the range is honoured.
    req.setHeader("If-Range", hub.etag(kRepo, "w.bin"));
    EXPECT_EQ(session.data(req).body, "456789");

    // With a stale validator the server ignores Range and sends the whole file with 200. A caller
    // resuming a download must therefore look at the status before appending.
    req.setHeader("If-Range", "\"some-other-version\"");
    auto full = session.data(req);
    EXPECT_EQ(full.response.statusCode, 200);
    EXPECT_EQ(full.body, "0123456789");

    // If-Range has to go first, or the stale validator would again turn the answer into a full
    // 200. Offset 10 is one past the last byte, 9, so the range cannot be satisfied.
    req.headers.remove("If-Range");
    req.setHeader("Range", "bytes=10-");
    EXPECT_EQ(session.data(req).response.statusCode, 416);
}

TEST(HttpSession, FollowsRedirectsAndReportsTheFinalUrl) {
    FakeHub hub;
    hub.addFile(kRepo, "real.bin", "payload");
    // The fault is keyed by the tail of the request path. Its target has no scheme or host, so the
    // session must resolve it against the URL it just requested.
    hub.addFault("/moved.bin", FakeHub::Fault::redirect("/" + kRepo + "/resolve/main/real.bin", 302));
    HttpSession session;
    auto r = session.data(HttpRequest(hub.resolveURL(kRepo, "moved.bin")));
    EXPECT_EQ(r.response.statusCode, 200);
    EXPECT_EQ(r.body, "payload");
    // The response reports where the body came from, not the URL that was asked for. The log holds
    // two requests, one per hop.
    EXPECT_EQ(r.response.url, hub.resolveURL(kRepo, "real.bin"));
    EXPECT_EQ(hub.requests().size(), 2u);
}

TEST(HttpSession, KeepsCredentialsWithinTheirOrigin) {
    FakeHub hub;
    // A second loopback address gives a different host and thus a different origin.
    FakeHub other("127.0.0.2");
    hub.addFile(kRepo, "same.bin", "A");
    other.addFile(kRepo, "cdn.bin", "B");
    hub.addFault("/hop.bin", FakeHub::Fault::redirect("/" + kRepo + "/resolve/main/same.bin"));
    hub.addFault("/away.bin", FakeHub::Fault::redirect(other.resolveURL(kRepo, "cdn.bin"), 307));
    HttpSession session;
    HttpRequest req(hub.resolveURL(kRepo, "hop.bin"));
    req.setHeader("Authorization", "Bearer secret");
    req.setHeader("Range", "bytes=0-");
    EXPECT_EQ(session.data(req).body, "A");
    req.url = hub.resolveURL(kRepo, "away.bin");
    EXPECT_EQ(session.data(req).body, "B");

    // The hub sees three requests: hop.bin, same.bin after the redirect, and away.bin. The
    // redirect within the origin must keep the header.
    for (const auto& r : hub.requests()) EXPECT_EQ(r.header("Authorization"), "Bearer secret") << r.path;
    auto remote = other.requests();
    ASSERT_EQ(remote.size(), 1u);
    // Only the credential is dropped when the redirect leaves the origin.
    EXPECT_FALSE(remote[0].header("Authorization"));
    EXPECT_EQ(remote[0].header("Range"), "bytes=0-");  // other fields go along
}

TEST(HttpSession, StopsARedirectLoop) {
    FakeHub hub;
    // A count of -1 keeps the fault in force for every request; without a count it serves one
    // request and is spent.
    hub.addFault("/loop.bin", FakeHub::Fault::redirect("/" + kRepo + "/resolve/main/loop.bin"), -1);
    SessionConfiguration config;
    config.maximumRedirects = 3;
    HttpSession session(config);
    try {
        session.data(HttpRequest(hub.resolveURL(kRepo, "loop.bin")));
        FAIL() << "expected too many redirects";
    } catch (const UrlError& e) {
        EXPECT_EQ(e.code(), UrlError::Code::httpTooManyRedirects);
    }
    // The first request plus three followed redirects make four; the redirect in the fourth answer
    // goes over the limit and is not followed.
    EXPECT_EQ(hub.requests().size(), 4u);
}

TEST(HttpSession, MapsTransportFailuresToCodes) {
    HttpSession session;
    try {
        // The host is reachable but the port is closed, so the failure comes from connecting and
        // not from the timeout.
        session.data(HttpRequest("http://127.0.0.1:" + std::to_string(unusedPort()) + "/x", 5));
        FAIL();
    } catch (const UrlError& e) {
        EXPECT_EQ(e.code(), UrlError::Code::cannotConnectToHost);
    }
    try {
        // The scheme alone rules this URL out, whatever might listen at the address.
        session.data(HttpRequest("ftp://127.0.0.1/x"));
        FAIL();
    } catch (const UrlError& e) {
        EXPECT_EQ(e.code(), UrlError::Code::unsupportedURL);
    }
}

TEST(HttpSession, ATruncatedBodyIsALostConnection) {
    FakeHub hub;
    hub.addFile(kRepo, "big.bin", std::string(100000, 'z'));
    // The head still announces 100000 bytes, but the connection ends after 30000. Only that
    // mismatch shows that the body is incomplete.
    hub.addFault("big.bin", FakeHub::Fault::truncated(30000));
    HttpSession session;
    Recorder rec;
    auto c = session.makeTask(HttpRequest(hub.resolveURL(kRepo, "big.bin")))->run(rec);
    ASSERT_TRUE(c.error);
    EXPECT_EQ(urlCode(c.error), UrlError::Code::networkConnectionLost);
    // A failed transfer keeps its head next to the error, and the bytes already delivered stay
    // with the delegate, so status and progress can both still be read.
    ASSERT_TRUE(c.response);
    EXPECT_EQ(c.response->statusCode, 200);
    EXPECT_EQ(c.response->expectedContentLength, 100000);
    EXPECT_EQ(rec.body.size(), 30000u);
}

TEST(HttpSession, ASilentServerTimesOut) {
    FakeHub hub;
    hub.addFile(kRepo, "slow.bin", "x");
    hub.addFault("slow.bin", FakeHub::Fault::stalledHead());
    HttpSession session;
    Recorder rec;
    // The hub takes the request but never sends a head, so the short timeout of 1 has to end it.
    // No head means no delegate call and no response in the completion.
    auto c = session.makeTask(HttpRequest(hub.resolveURL(kRepo, "slow.bin"), 1))->run(rec);
    EXPECT_EQ(urlCode(c.error), UrlError::Code::timedOut);
    EXPECT_EQ(rec.heads, 0);
    EXPECT_FALSE(c.response);
}

TEST(HttpSession, StreamsALargeBodyInChunks) {
    FakeHub hub;
    // 5 MiB plus 17 bytes, 5242897 in all, is no multiple of a usual buffer size, so a mistake
    // with the last partial chunk would show.
    const std::int64_t size = 5 * 1024 * 1024 + 17;
    hub.addGeneratedFile(kRepo, "model.bin", size);
    HttpSession session;
    Recorder rec;
    auto c = session.makeTask(HttpRequest(hub.resolveURL(kRepo, "model.bin")))->run(rec);
    EXPECT_FALSE(c.error);
    EXPECT_EQ(rec.heads, 1);
    // More than one chunk shows that data is passed on as it arrives and is not collected first.
    EXPECT_GT(rec.chunks, 1);
    ASSERT_EQ(rec.body.size(), static_cast<std::size_t>(size));
    EXPECT_EQ(rec.body, FakeHub::generatedBytes(0, static_cast<std::size_t>(size)));
}

TEST(HttpSession, ADelegateCanRefuseTheBody) {
    FakeHub hub;
    hub.addFile(kRepo, "a.bin", std::string(50000, 'a'));
    HttpSession session;
    Recorder rec;
    // Refusing the body ends the run as cancelled, not as a success with an empty body. The head
    // still appears in the completion, so the caller can see the status it turned down.
    rec.cancelAtHead = true;
    auto c = session.makeTask(HttpRequest(hub.resolveURL(kRepo, "a.bin")))->run(rec);
    EXPECT_EQ(urlCode(c.error), UrlError::Code::cancelled);
    ASSERT_TRUE(c.response);
    EXPECT_EQ(c.response->statusCode, 200);
    EXPECT_TRUE(rec.body.empty());
}

TEST(HttpSession, CancelFromAnotherThreadEndsAStalledTransfer) {
    FakeHub hub;
    hub.addFile(kRepo, "a.bin", std::string(100000, 'a'));
    // The hub sends 1000 bytes and then holds the connection open. With a timeout of 600, cancel()
    // is what ends the run.
    hub.addFault("a.bin", FakeHub::Fault::stalled(1000));
    HttpSession session;
    auto task = session.makeTask(HttpRequest(hub.resolveURL(kRepo, "a.bin"), 600));
    Recorder rec;
    // Set by the delivery callback and polled by the canceller thread, so it has to be atomic.
    std::atomic<bool> started{false};
    rec.onChunk = [&] { started = true; };
    std::thread canceller([&] {
        while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Called only after the first chunk, so it hits a transfer in progress and not one that
        // has yet to start.
        task->cancel();
    });
    auto c = task->run(rec);
    canceller.join();
    EXPECT_EQ(urlCode(c.error), UrlError::Code::cancelled);
    EXPECT_EQ(rec.body.size(), 1000u);
}

TEST(HttpSession, ACancelledTokenEndsTheTransferWithCancellationError) {
    FakeHub hub;
    hub.addFile(kRepo, "a.bin", std::string(100000, 'a'));
    hub.addFault("a.bin", FakeHub::Fault::stalled(10));
    HttpSession session;
    platform::system::CancellationToken token;
    Recorder rec;
    // Cancels from inside the delivery callback, while run() is still on the stack.
    rec.onChunk = [&] { token.cancel(); };
    auto c = session.makeTask(HttpRequest(hub.resolveURL(kRepo, "a.bin"), 600))->run(rec, token);
    ASSERT_TRUE(c.error);
    // A cancelled token surfaces as CancellationError, whereas task->cancel() gives a UrlError
    // with code cancelled. Callers that handle both ways of stopping must expect both types.
    EXPECT_THROW(std::rethrow_exception(c.error), zuruduve::CancellationError);
}

TEST(HttpSession, ATaskCancelledBeforeRunningSendsNothing) {
    FakeHub hub;
    hub.addFile(kRepo, "a.bin", "a");
    HttpSession session;
    auto task = session.makeTask(HttpRequest(hub.resolveURL(kRepo, "a.bin")));
    // The cancellation is remembered, so the later run() ends at once; the empty hub log proves
    // that no request went out.
    task->cancel();
    Recorder rec;
    auto c = task->run(rec);
    EXPECT_EQ(urlCode(c.error), UrlError::Code::cancelled);
    EXPECT_TRUE(hub.requests().empty());

    platform::system::CancellationToken token;
    // The same holds for a token cancelled before run(), except for the error type.
    token.cancel();
    Recorder rec2;
    auto c2 = session.makeTask(HttpRequest(hub.resolveURL(kRepo, "a.bin")))->run(rec2, token);
    EXPECT_THROW(std::rethrow_exception(c2.error), zuruduve::CancellationError);
    EXPECT_TRUE(hub.requests().empty());
}

TEST(HttpSession, UsesOnlyTheConfiguredProxies) {
    FakeHub proxy;
    FakeHub target("127.0.0.2");
    target.addFile(kRepo, "a.bin", "direct");
    // Both servers hold the same path with different contents, so the body tells which one
    // answered.
    proxy.addFile(kRepo, "a.bin", "via proxy");
    // The environment's proxy variables are not the session's business.
    testsupport::ScopedEnvironment env;
    // The variables are set before the session is built, so reading them at construction or at
    // request time would both be caught.
    env.set("http_proxy", proxy.baseURL()).set("HTTP_PROXY", proxy.baseURL()).set("ALL_PROXY", proxy.baseURL());
    HttpSession direct;
    EXPECT_EQ(direct.data(HttpRequest(target.resolveURL(kRepo, "a.bin"))).body, "direct");
    EXPECT_TRUE(proxy.requests().empty());

    SessionConfiguration config;
    config.proxies.http = ProxyEndpoint{"127.0.0.1", proxy.port()};
    HttpSession proxied(config);
    EXPECT_EQ(proxied.data(HttpRequest(target.resolveURL(kRepo, "a.bin"))).body, "via proxy");
    auto log = proxy.requests();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].viaProxy);
    // The one entry is the earlier direct request; the proxied one never reached the target.
    EXPECT_EQ(target.requests().size(), 1u);
}

// A proxy reads whatever goes to it in plain http, so credentials never go
// that way; the same request sent directly keeps them.
TEST(HttpSession, CredentialsNeverGoThroughAProxyInTheClear) {
    FakeHub proxy;
    proxy.addFile(kRepo, "a.bin", "via proxy");
    SessionConfiguration config;
    config.proxies.http = ProxyEndpoint{"127.0.0.1", proxy.port()};
    HttpSession proxied(config);
    // The URL points at the proxy hub itself, so the same request can go through it as a proxy or
    // straight to it; viaProxy tells the two apart.
    HttpRequest request(proxy.resolveURL(kRepo, "a.bin"));
    request.setHeader("Authorization", "Bearer secret");
    request.setHeader("X-Other", "kept");
    EXPECT_EQ(proxied.data(request).body, "via proxy");
    // Sent again as a streamed task, because both ways of sending must leave the credential out.
    Recorder streamed;
    const auto completion = proxied.makeTask(request)->run(streamed);
    ASSERT_TRUE(completion.response);
    EXPECT_EQ(completion.response->statusCode, 200);
    auto log = proxy.requests();
    ASSERT_EQ(log.size(), 2u);
    for (const auto& r : log) {
        EXPECT_TRUE(r.viaProxy);
        EXPECT_FALSE(r.header("Authorization"));
        EXPECT_EQ(r.header("X-Other"), "kept");
    }

    // Clears the two proxied entries so that the count below covers the direct request alone.
    proxy.clearRequests();
    HttpSession direct;
    EXPECT_EQ(direct.data(request).body, "via proxy");
    ASSERT_EQ(proxy.requests().size(), 1u);
    EXPECT_FALSE(proxy.requests()[0].viaProxy);
    EXPECT_EQ(proxy.requests()[0].header("Authorization"), "Bearer secret");
}

TEST(HttpSession, TheFakeHubPaginatesItsTreeListing) {
    FakeHub hub;
    // Each file's content is its own path, which fixes its size: "sub/d.bin" has 9 bytes. The two
    // files under sub collapse into one directory entry at the root, leaving five entries, so
    // pages of two give 2 + 2 + 1.
    for (const char* p : {"a.json", "b.bin", "c.txt", "d.json", "sub/d.bin", "sub/deeper/e.bin"}) hub.addFile(kRepo, p, p);
    hub.setPageSize(2);
    HttpSession session;
    std::vector<std::string> paths;
    std::optional<std::string> url = hub.baseURL() + "/api/models/" + kRepo + "/tree/main";
    int pages = 0;
    while (url) {
        auto r = session.data(HttpRequest(*url));
        ASSERT_EQ(r.response.statusCode, 200);
        for (const auto& e : nlohmann::json::parse(r.body)) paths.push_back(e["path"]);
        ++pages;
        // Emptied before the header is read, so a page without a Link header ends the loop.
        url.reset();
        if (auto link = r.response.header("Link")) {
            auto lt = link->find('<'), gt = link->find('>');
            // Takes the text between the angle brackets. With them at positions 0 and 5, this
            // copies four characters starting at 1.
            url = link->substr(lt + 1, gt - lt - 1);
        }
    }
    EXPECT_EQ(pages, 3);
    EXPECT_EQ(paths, (std::vector<std::string>{"a.json", "b.bin", "c.txt", "d.json", "sub"}));

    auto sub = nlohmann::json::parse(session.data(HttpRequest(hub.baseURL() + "/api/models/" + kRepo +
                                                              "/tree/main/sub"))
                                         .body);
    // The listing is not recursive: deeper shows up as a directory and its file e.bin does not
    // appear.
    ASSERT_EQ(sub.size(), 2u);
    EXPECT_EQ(sub[0]["type"], "file");
    EXPECT_EQ(sub[0]["path"], "sub/d.bin");
    EXPECT_EQ(sub[0]["size"], 9);
    // 64 is the length of a SHA-256 digest in hex.
    EXPECT_EQ(sub[0]["lfs"]["oid"].get<std::string>().size(), 64u);
    EXPECT_EQ(sub[1]["type"], "directory");
    EXPECT_EQ(session.data(HttpRequest(hub.baseURL() + "/api/models/" + kRepo + "/tree/main/nope"))
                  .response.statusCode,
              404);
}

TEST(HttpSession, TheFakeHubInjectsStatusesHeadersAndHtml) {
    FakeHub hub;
    hub.addFile(kRepo, "a.bin", "a");
    // Faults for one path are used up in the order they were added, one request each, so the three
    // requests get 429, 503 and then the file.
    hub.addFault("a.bin", FakeHub::Fault::retryLater(429, "7"));
    hub.addFault("a.bin", FakeHub::Fault::html(503));
    HttpSession session;
    auto first = session.data(HttpRequest(hub.resolveURL(kRepo, "a.bin")));
    EXPECT_EQ(first.response.statusCode, 429);
    EXPECT_EQ(first.response.header("Retry-After"), "7");
    auto second = session.data(HttpRequest(hub.resolveURL(kRepo, "a.bin")));
    EXPECT_EQ(second.response.statusCode, 503);
    EXPECT_NE(second.response.header("Content-Type")->find("text/html"), std::string::npos);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(second.body.rfind("<!DOCTYPE html>", 0), 0u);
    EXPECT_EQ(session.data(HttpRequest(hub.resolveURL(kRepo, "a.bin"))).body, "a");
    auto log = hub.requests();
    // Three calls gave three requests, so the session does not retry a 429 or 503 on its own.
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].status, 429);
    EXPECT_EQ(log[2].status, 200);
}

TEST(HttpSession, TheFakeHubCountsBodiesInFlight) {
    FakeHub hub;
    hub.addFile(kRepo, "a.bin", std::string(10000, 'a'));
    // The count of 2 stalls both transfers after 100 bytes each.
    hub.addFault("a.bin", FakeHub::Fault::stalled(100), 2);
    HttpSession session;
    auto t1 = session.makeTask(HttpRequest(hub.resolveURL(kRepo, "a.bin"), 600));
    auto t2 = session.makeTask(HttpRequest(hub.resolveURL(kRepo, "a.bin"), 600));
    Recorder r1, r2;
    std::thread a([&] { t1->run(r1); });
    std::thread b([&] { t2->run(r2); });
    // Both bodies must be open together before the stalls are released; otherwise one could finish
    // before the other starts and the maximum would be 1.
    EXPECT_TRUE(hub.waitForInFlight(2, std::chrono::seconds(30)));
    hub.releaseStalls();
    a.join();
    b.join();
    EXPECT_EQ(r1.body.size(), 10000u);
    EXPECT_EQ(r2.body.size(), 10000u);
    EXPECT_EQ(hub.maxInFlight(), 2);
    // The clients can finish before the hub has counted its side down, so this polls for up to 100
    // times 10 ms, about a second.
    for (int i = 0; i < 100 && hub.inFlight() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(hub.inFlight(), 0);
}

// ---- the cap on bodies kept in memory --------------------------------------

TEST(HttpSessionBodyCap, AnEndlessBodyEndsAtTheCapWithAnErrorNamingTheURL) {
    FakeHub hub;
    // No file is registered; the fault supplies the answer by itself.
    hub.addFault("endless.json", FakeHub::Fault::endlessBody(std::string(4096, '[')));
    HttpSession session;
    const std::string url = hub.resolveURL(kRepo, "endless.json");
    try {
        // The cap is 1 MiB, or 256 of the 4096-byte blocks. As the body never ends, the limit has
        // to act while data is coming in.
        session.data(HttpRequest(url), std::size_t{1} << 20);
        FAIL() << "an endless body was collected";
    } catch (const UrlError& e) {
        EXPECT_EQ(e.code(), UrlError::Code::dataLengthExceedsMaximum);
        // The message must name the URL so that a caller can tell which resource was too large.
        EXPECT_NE(std::string(e.what()).find(url), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("resource exceeds maximum size"), std::string::npos) << e.what();
    }
}

TEST(HttpSessionBodyCap, AnAnnouncedLengthOverTheCapIsRefusedAtTheHeadAndAtTheCapPasses) {
    FakeHub hub;
    hub.addFile(kRepo, "ten.bin", "0123456789");
    HttpSession session;
    const std::string url = hub.resolveURL(kRepo, "ten.bin");
    // The cap is inclusive: ten bytes pass with a cap of 10 and fail with 9.
    EXPECT_EQ(session.data(HttpRequest(url), 10).body, "0123456789");
    try {
        session.data(HttpRequest(url), 9);
        FAIL() << "a body over the cap was kept";
    } catch (const UrlError& e) {
        EXPECT_EQ(e.code(), UrlError::Code::dataLengthExceedsMaximum);
        EXPECT_NE(std::string(e.what()).find(url), std::string::npos) << e.what();
    }
    // The session is still good for the next request.
    EXPECT_EQ(session.data(HttpRequest(url)).body, "0123456789");
    // Pins the limits at 16 MiB (16777216 bytes) and 64 MiB (67108864 bytes).
    EXPECT_EQ(HttpSession::listingBodyLimit, std::size_t{16} << 20);
    EXPECT_EQ(HttpSession::smallFileBodyLimit, std::size_t{64} << 20);
}
