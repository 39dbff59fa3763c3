#pragma once
// A fake model hub on a loopback port, for every download test.
//
//   testsupport::FakeHub hub;                                  // 127.0.0.1, a free port
//   hub.addFile("Vuzudarad/x-coreml", "Model.mlmodelc/weights/weight.bin", bytes);
//   testsupport::ScopedEnvironment env("REGISTRY_URL", hub.baseURL());
//   hub.addFault("weight.bin", FakeHub::Fault::truncated(1000));   // first request drops after 1000 bytes
//   ... download ...
//   EXPECT_EQ(hub.requestsMatching("/resolve/").size(), 2u);
//   EXPECT_EQ(hub.requestsMatching("/resolve/")[1].header("If-Range"), hub.etag(...));
//
// What it serves (files are kept per repository and revision, default "main"):
// - GET /{repo}/resolve/{revision}/{path}: the bytes, with a strong ETag (the
//   content's SHA-256 in quotes), Last-Modified, Content-Type and
//   X-Repo-Commit. "Range: bytes=A-" or "bytes=A-B" gives 206 with
//   Content-Range; a start past the end gives 416; an If-Range that matches
//   neither the ETag (strongly) nor Last-Modified gives the full 200.
//   A missing file gives 404 with a JSON error body.
// - GET /api/models/{repo}/tree/{revision}[/{folder}]: the folder's direct
//   entries as the hub's JSON array ("type", "path", "oid", "size", and
//   "lfs" {"oid", "size"} for files added with lfs on), sorted by path;
//   setPageSize(n) paginates with a Link rel="next" header and "?cursor=".
//   An unknown folder gives 404 with a JSON error object.
// - GET /api/models/{repo}/revision/{revision}: {"id", "sha"} with the
//   repository's commit (setCommit(), default a fixed 40-hex-digit one).
// - A request whose target is an absolute "http://..." URL (a client using the
//   hub as its HTTP proxy) is answered the same way and logged with viaProxy.
//
// Faults change how matching requests are answered: each is matched by the
// end of the request path (decoded, without the query) and consumed one per
// request, in the order added. They inject statuses with bodies and headers
// (Retry-After, Location, Link), HTML pages, a full 200 to a ranged request,
// a 206 at the wrong offset, and slow, stalled and truncated bodies.
// Stalls last until releaseStalls() or the hub's end.
//
// Every request is logged (method, path, query, headers, the status
// answered), and the number of file bodies being sent at once is counted
// (inFlight, maxInFlight) so tests can check concurrency limits.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class FakeHub {
public:
    struct FileOptions {
        std::string revision = "main";
        // ETag sent with the file; nullopt: the content's SHA-256 in quotes;
        // "": none; a "W/..." value makes it weak.
        std::optional<std::string> etag;
        // nullopt: a fixed date; "": none.
        std::optional<std::string> lastModified;
        std::string contentType = "application/octet-stream";
        // The listing gives "lfs" with the SHA-256 (generated files: only with listedSha256).
        bool lfs = true;
        std::optional<std::int64_t> listedSize;   // the listing reports this instead of the real size
        std::optional<std::string> listedSha256;  // the listing reports this instead of the real SHA-256
    };

    struct Fault {
        int status = 0;  // answer with this status and `body` instead of serving the file; 0 serves the file
        std::string body;
        std::string contentType = "text/plain";
        std::vector<std::pair<std::string, std::string>> headers;  // extra header fields
        bool ignoreRange = false;                // serve the whole file with 200 even to a ranged request
        std::optional<std::int64_t> rangeStart;  // answer 206 from this byte, whatever was asked
        std::int64_t truncateAfter = -1;         // send this many body bytes, then drop the connection
        std::int64_t stallAfter = -1;            // send this many body bytes, then stop sending (a stall)
        bool stallBeforeHead = false;            // send no response head at all (a stall)
        std::size_t chunkSize = 0;               // bytes per write; 0: 256 KiB
        std::chrono::milliseconds chunkDelay{0};  // wait before every write: a slow body
        bool endless = false;                    // with `status`: repeat `body` for ever (chunked)
        bool unsized = false;                    // serve the file chunked, without Content-Length

        static Fault reply(int status, std::string body = {}, std::string contentType = "text/plain");
        static Fault json(std::string body, int status = 200);
        static Fault html(int status = 200);  // an HTML error page with Content-Type text/html
        static Fault retryLater(int status, std::string retryAfter);
        static Fault redirect(std::string location, int status = 302);
        static Fault truncated(std::int64_t afterBytes);
        static Fault stalled(std::int64_t afterBytes);
        static Fault stalledHead();
        static Fault slow(std::size_t chunkSize, std::chrono::milliseconds delay);
        static Fault fullReplyToRange();
        // A 200 whose body repeats `piece` without end, with no Content-Length.
        static Fault endlessBody(std::string piece, std::string contentType = "application/json");
        static Fault wrongRangeStart(std::int64_t start);
        // The file's bytes in chunked encoding: the client learns no size.
        static Fault withoutSize();
        Fault& withHeader(std::string name, std::string value);
    };

    struct Request {
        std::string method;
        std::string path;    // decoded, without the query
        std::string query;   // raw, without "?"
        std::vector<std::pair<std::string, std::string>> headers;
        int status = 0;      // what the hub answered
        bool viaProxy = false;
        std::optional<std::string> header(const std::string& name) const;  // case-insensitive
    };

    // Listens on `host` (any loopback address, e.g. "127.0.0.2" for a second host).
    explicit FakeHub(std::string host = "127.0.0.1");
    ~FakeHub();
    FakeHub(const FakeHub&) = delete;
    FakeHub& operator=(const FakeHub&) = delete;

    const std::string& host() const;
    int port() const;
    std::string baseURL() const;  // "http://host:port", no trailing slash
    std::string resolveURL(const std::string& repo, const std::string& path, const std::string& revision = "main") const;

    void addFile(const std::string& repo, const std::string& path, std::string content);
    void addFile(const std::string& repo, const std::string& path, std::string content, FileOptions options);
    // Every regular file below `folder`, each under its path relative to `root`.
    void addFolder(const std::string& repo, const std::filesystem::path& folder, const std::filesystem::path& root);
    // A file of `size` deterministic bytes (generatedBytes) that is never held in memory.
    void addGeneratedFile(const std::string& repo, const std::string& path, std::int64_t size);
    void addGeneratedFile(const std::string& repo, const std::string& path, std::int64_t size, FileOptions options);
    static std::string generatedBytes(std::int64_t offset, std::size_t length);
    // "" when `file` holds exactly `size` generated bytes, else what differs.
    static std::string generatedFileMismatch(const std::filesystem::path& file, std::int64_t size);
    void removeFile(const std::string& repo, const std::string& path, const std::string& revision = "main");
    // The ETag the hub sends for a file ("" when it sends none).
    std::string etag(const std::string& repo, const std::string& path, const std::string& revision = "main") const;
    // What the revision endpoint reports as the repository's commit (any
    // text, so tests can hand out malformed ones).
    void setCommit(const std::string& repo, std::string commit);
    static const char* defaultCommit();
    // Entries per listing page; 0 (the default) lists a folder on one page.
    void setPageSize(std::size_t entries);

    // `times` < 0: every matching request from now on.
    void addFault(const std::string& pathSuffix, Fault fault, int times = 1);
    void clearFaults();
    // Lets every stalled response go on.
    void releaseStalls();

    std::vector<Request> requests() const;
    // Requests whose path contains `fragment`.
    std::vector<Request> requestsMatching(const std::string& fragment) const;
    void clearRequests();

    int inFlight() const;     // file bodies being sent now
    int maxInFlight() const;  // the most at once since the start or resetMaxInFlight()
    void resetMaxInFlight();
    // Waits (at most `timeout`) until at least `count` bodies are in flight.
    bool waitForInFlight(int count, std::chrono::milliseconds timeout) const;

    struct Shared;

private:
    std::shared_ptr<Shared> shared_;
};

}  // namespace testsupport
