/*
 * Runs an HTTP server inside the test process that answers like a model hub: file listings, a
 * commit lookup and downloads, bent by faults the test queues. The public methods set up or read
 * one Shared object, and the server's workers enter it through handle(), which takes at most one
 * fault per request, then answers or routes it and logs it. Bodies are sent by providers that run
 * after handle() has returned, so they own what they need. One mutex guards the changing state,
 * and one condition variable wakes stalled bodies, delayed bodies and waiting tests. Files and
 * faults have to be in place before the request that should meet them.
 */
#include "tests/support/FakeHub.hpp"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/net/Sha256.hpp"
#include "tests/support/TempDirectory.hpp"

namespace testsupport {

namespace {

constexpr const char* kDefaultLastModified = "Mon, 01 Jan 2024 00:00:00 GMT";
constexpr const char* kRepoCommit = "0123456789abcdef0123456789abcdef01234567";
constexpr std::size_t kPatternSize = 1 << 20;
constexpr std::size_t kDefaultChunk = 256 * 1024;

// One pseudo-random megabyte that generated files repeat.
const std::string& pattern() {
    // Built once, on first use; the language makes that initialisation thread-safe, which matters
    // as several workers may ask together. The fixed start value gives the same bytes in each run,
    // and it must not be zero, since this shift-and-xor generator would stay there.
    static const std::string p = [] {
        std::string s(kPatternSize, '\0');
        std::uint64_t x = 0x9E3779B97F4A7C15ULL;
        for (auto& c : s) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            c = static_cast<char>(x & 0xff);
        }
        return s;
    }();
    return p;
}

std::string lowered(std::string s) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF.
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// An empty suffix matches every path, so a fault queued under "" hits the next request whatever it
// asks for.
bool endsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// "bytes=A-" or "bytes=A-B" (a single range only).
std::optional<std::pair<std::int64_t, std::optional<std::int64_t>>> parseRange(const std::string& value) {
    // "bytes=100-199" gives 100 and 199, the end still inclusive; "bytes=100-" gives 100 and no
    // end. The suffix form "bytes=-500", lists and unreadable numbers give nullopt, and the caller
    // then sends the whole file.
    if (value.rfind("bytes=", 0) != 0) return std::nullopt;
    std::string ranges = value.substr(6);
    if (ranges.find(',') != std::string::npos) return std::nullopt;
    auto dash = ranges.find('-');
    if (dash == std::string::npos || dash == 0) return std::nullopt;
    try {
        std::int64_t a = std::stoll(ranges.substr(0, dash));
        std::string rest = ranges.substr(dash + 1);
        if (rest.empty()) return std::make_pair(a, std::optional<std::int64_t>());
        return std::make_pair(a, std::optional<std::int64_t>(std::stoll(rest)));
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

// State used by the test's threads and the server's workers. `host` and `port` are set before the
// listening thread starts and only read afterwards, so they go without the lock; the members from
// `files` to `stopping` are touched under `mutex`.
struct FakeHub::Shared {
    struct File {
        // Shared, so a File can be copied cheaply under the lock and its bytes outlive a removal
        // or replacement during a download.
        std::shared_ptr<const std::string> content;  // null for generated files
        std::int64_t size = 0;
        std::string sha256;  // empty for generated files without listedSha256
        FileOptions options;
        std::string etag;
        std::string lastModified;
    };
    struct QueuedFault {
        std::string suffix;
        Fault fault;
        // A positive count is used up; a negative one never reaches 0, so the fault stays until
        // clearFaults().
        int remaining;
    };

    std::string host;
    int port = 0;
    httplib::Server server;
    std::thread thread;

    mutable std::mutex mutex;
    mutable std::condition_variable cv;
    std::map<std::string, std::map<std::string, File>> files;  // "repo@revision" -> path -> file
    std::size_t pageSize = 0;
    std::map<std::string, std::string> commits;  // repo -> what the revision endpoint reports
    std::deque<QueuedFault> faults;
    std::vector<Request> log;
    int inFlight = 0;
    int maxInFlight = 0;
    std::uint64_t releaseGeneration = 0;
    bool stopping = false;

    static std::string key(const std::string& repo, const std::string& revision) { return repo + "@" + revision; }

    // The first match in queue order wins and hides later matches until it is used up. With a
    // count of 2 the first request leaves 1 and the second erases the entry, which is why the
    // fault is copied out before.
    std::optional<Fault> takeFault(const std::string& path) {
        std::lock_guard lock(mutex);
        for (auto it = faults.begin(); it != faults.end(); ++it) {
            if (!endsWith(path, it->suffix)) continue;
            Fault f = it->fault;
            if (it->remaining > 0 && --it->remaining == 0) faults.erase(it);
            return f;
        }
        return std::nullopt;
    }

    bool currentlyStopping() const {
        std::lock_guard lock(mutex);
        return stopping;
    }

    std::uint64_t currentGeneration() const {
        std::lock_guard lock(mutex);
        return releaseGeneration;
    }

    // Blocks until releaseStalls() is called after `generation` was read (so
    // a release that comes before the stall begins still counts), or the
    // hub's end; false when the hub ends.
    bool waitForRelease(std::uint64_t generation) {
        std::unique_lock lock(mutex);
        cv.wait(lock, [&] { return stopping || releaseGeneration != generation; });
        return !stopping;
    }

    // Sleeps unless the hub ends first; false when it ends.
    bool pause(std::chrono::milliseconds d) {
        std::unique_lock lock(mutex);
        // wait_for returns the predicate's value: true when the hub is stopping, false when the
        // time ran out. The negation turns that into "go on".
        return !cv.wait_for(lock, d, [&] { return stopping; });
    }

    void bodyStarted() {
        std::lock_guard lock(mutex);
        ++inFlight;
        maxInFlight = std::max(maxInFlight, inFlight);
        // Wakes waitForInFlight(), which shares the condition variable with the stalls.
        cv.notify_all();
    }

    void bodyEnded() {
        std::lock_guard lock(mutex);
        --inFlight;
        cv.notify_all();
    }

    // `path` comes without a proxy prefix, while the query is cut from the raw target. The entry
    // is built before the lock is taken, so workers hold it just for the append.
    void record(const httplib::Request& req, const std::string& path, bool viaProxy, int status) {
        Request r;
        r.method = req.method;
        r.path = path;
        auto q = req.target.find('?');
        if (q != std::string::npos) r.query = req.target.substr(q + 1);
        for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
        r.status = status;
        r.viaProxy = viaProxy;
        std::lock_guard lock(mutex);
        log.push_back(std::move(r));
    }

    void handle(const httplib::Request& req, httplib::Response& res);
    void serveTree(const httplib::Request& req, httplib::Response& res, const std::string& rest,
                   const std::string& path);
    void serveRevision(httplib::Response& res, const std::string& rest);
    void serveFile(const httplib::Request& req, httplib::Response& res, const std::string& repo,
                   const std::string& revision, const std::string& filePath, const std::optional<Fault>& fault);
    void sendBody(httplib::Response& res, const File& file, std::int64_t start, std::int64_t length,
                  const std::optional<Fault>& fault);
};

// A status other than 0 makes handle() answer with the fault alone and never look at the files.
// Faults that leave it at 0 let the normal reply run and bend it.
FakeHub::Fault FakeHub::Fault::reply(int status, std::string body, std::string contentType) {
    Fault f;
    f.status = status;
    f.body = std::move(body);
    f.contentType = std::move(contentType);
    return f;
}

// The piece is sent again and again in a chunked body until the client leaves or the hub stops. An
// empty piece gives an ordinary empty reply instead.
FakeHub::Fault FakeHub::Fault::endlessBody(std::string piece, std::string contentType) {
    Fault f = reply(200, std::move(piece), std::move(contentType));
    f.endless = true;
    return f;
}

// The file goes out chunked, without a Content-Length, so the client cannot learn the size from
// that header.
FakeHub::Fault FakeHub::Fault::withoutSize() {
    Fault f;
    f.unsized = true;
    return f;
}

FakeHub::Fault FakeHub::Fault::json(std::string body, int status) {
    return reply(status, std::move(body), "application/json");
}

FakeHub::Fault FakeHub::Fault::html(int status) {
    return reply(status,
                 "<!DOCTYPE html>\n<html><head><title>Hub error</title></head>"
                 "<body><h1>Something went wrong</h1></body></html>\n",
                 "text/html; charset=utf-8");
}

FakeHub::Fault FakeHub::Fault::retryLater(int status, std::string retryAfter) {
    Fault f = reply(status, "{\"error\":\"slow down\"}", "application/json");
    f.headers.emplace_back("Retry-After", std::move(retryAfter));
    return f;
}

FakeHub::Fault FakeHub::Fault::redirect(std::string location, int status) {
    Fault f = reply(status);
    f.headers.emplace_back("Location", std::move(location));
    return f;
}

// 0 is a real value here: the head goes out and the connection drops before the first body byte.
// sendBody() reads a negative count as no cut.
FakeHub::Fault FakeHub::Fault::truncated(std::int64_t afterBytes) {
    Fault f;
    f.truncateAfter = afterBytes;
    return f;
}

// The body halts once, after exactly this many bytes, and goes on after releaseStalls().
FakeHub::Fault FakeHub::Fault::stalled(std::int64_t afterBytes) {
    Fault f;
    f.stallAfter = afterBytes;
    return f;
}

FakeHub::Fault FakeHub::Fault::stalledHead() {
    Fault f;
    f.stallBeforeHead = true;
    return f;
}

// The delay comes before each piece, the first included: 10 bytes in pieces of 4 at 50 ms take
// three pauses, about 150 ms.
FakeHub::Fault FakeHub::Fault::slow(std::size_t chunkSize, std::chrono::milliseconds delay) {
    Fault f;
    f.chunkSize = chunkSize;
    f.chunkDelay = delay;
    return f;
}

FakeHub::Fault FakeHub::Fault::fullReplyToRange() {
    Fault f;
    f.ignoreRange = true;
    return f;
}

// The reply is a 206 from this start to the end of the file, even for a request without a Range
// header.
FakeHub::Fault FakeHub::Fault::wrongRangeStart(std::int64_t start) {
    Fault f;
    f.rangeStart = start;
    return f;
}

FakeHub::Fault& FakeHub::Fault::withHeader(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

// HTTP header names ignore case, so both sides are lowered. Of repeated headers the first one
// wins.
std::optional<std::string> FakeHub::Request::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (lowered(k) == lowered(name)) return v;
    return std::nullopt;
}

void FakeHub::Shared::handle(const httplib::Request& req, httplib::Response& res) {
    // Range handling is done here, with If-Range; keep the library's own out of it.
    const_cast<httplib::Request&>(req).ranges.clear();

    std::string path = req.path;
    bool viaProxy = false;
    if (path.rfind("http://", 0) == 0) {  // absolute form: the client uses the hub as its proxy
        viaProxy = true;
        auto slash = path.find('/', 7);
        path = slash == std::string::npos ? "/" : path.substr(slash);
    }

    // Read before the fault leaves the queue, so a release that comes between the two steps still
    // ends this stall.
    const std::uint64_t generation = currentGeneration();
    std::optional<Fault> fault = takeFault(path);
    if (fault && fault->stallBeforeHead) {
        // After a release the request carries on below with the fault's own status or the normal
        // reply; 503 is for a hub that is shutting down.
        if (!waitForRelease(generation)) {
            res.status = 503;
            record(req, path, viaProxy, res.status);
            return;
        }
    }
    if (fault && fault->status != 0) {
        res.status = fault->status;
        for (const auto& [k, v] : fault->headers) res.set_header(k.c_str(), v);
        if (fault->endless && !fault->body.empty()) {
            // The provider runs after this method has returned and `fault` is gone, so it shares
            // ownership of its own copy.
            auto piece = std::make_shared<const std::string>(fault->body);
            res.set_chunked_content_provider(fault->contentType.c_str(),
                                             [this, piece](std::size_t, httplib::DataSink& sink) {
                                                 // Without this check an endless body would keep its
                                                 // worker busy, and the destructor would wait for as
                                                 // long as the client keeps reading.
                                                 if (currentlyStopping()) return false;
                                                 return sink.write(piece->data(), piece->size());
                                             });
        } else {
            res.set_content(fault->body, fault->contentType.c_str());
        }
        record(req, path, viaProxy, res.status);
        return;
    }

    const std::string api = "/api/models/";
    // The test for "/tree/" keeps a listing of a folder that is itself called "revision" out of
    // this branch.
    if (path.rfind(api, 0) == 0 && path.find("/revision/") != std::string::npos &&
        path.find("/tree/") == std::string::npos) {
        serveRevision(res, path.substr(api.size()));
    } else if (path.rfind(api, 0) == 0) {
        serveTree(req, res, path.substr(api.size()), path);
    } else if (auto at = path.find("/resolve/"); at != std::string::npos && at > 1) {
        // For "/org/name/resolve/main/a/b.bin" the repository is "org/name", the revision "main"
        // and the file "a/b.bin"; 9 is the length of "/resolve/". The revision ends at the first
        // slash, so one with a slash in it cannot be reached.
        std::string repo = path.substr(1, at - 1);
        std::string rest = path.substr(at + 9);
        auto slash = rest.find('/');
        if (slash == std::string::npos) {
            res.status = 404;
            res.set_content("{\"error\":\"Entry not found\"}", "application/json");
        } else {
            serveFile(req, res, repo, rest.substr(0, slash), rest.substr(slash + 1), fault);
        }
    } else {
        res.status = 404;
        res.set_content("{\"error\":\"Not found\"}", "application/json");
    }
    // Faults with a status have returned by now; the others add their headers to the normal reply
    // here.
    if (fault) {
        for (const auto& [k, v] : fault->headers) res.set_header(k.c_str(), v);
    }
    // Logged once the status is known but before the body is sent, so a request can be in the log
    // while its body is still running or stalled.
    record(req, path, viaProxy, res.status);
}

void FakeHub::Shared::serveRevision(httplib::Response& res, const std::string& rest) {
    // The revision after the marker is not looked at, and a repository without files gets a commit
    // as well.
    const std::string repo = rest.substr(0, rest.find("/revision/"));
    std::string commit = kRepoCommit;
    {
        std::lock_guard lock(mutex);
        if (auto c = commits.find(repo); c != commits.end()) commit = c->second;
    }
    res.status = 200;
    res.set_content(nlohmann::json{{"id", repo}, {"sha", commit}}.dump(), "application/json");
}

void FakeHub::Shared::serveTree(const httplib::Request& req, httplib::Response& res, const std::string& rest,
                                const std::string& path) {
    auto at = rest.find("/tree/");
    if (at == std::string::npos) {
        res.status = 404;
        res.set_content("{\"error\":\"Not found\"}", "application/json");
        return;
    }
    const std::string repo = rest.substr(0, at);
    // "org/name/tree/main/sub/" gives repository "org/name", revision "main" and folder "sub"; 6
    // is the length of "/tree/". Without a folder the prefix below is empty and the top level is
    // listed.
    std::string tail = rest.substr(at + 6);
    const auto slash = tail.find('/');
    const std::string revision = tail.substr(0, slash);
    std::string folder = slash == std::string::npos ? std::string() : tail.substr(slash + 1);
    while (!folder.empty() && folder.back() == '/') folder.pop_back();

    nlohmann::json entries = nlohmann::json::array();
    bool found = false;
    std::size_t pageSizeNow;
    {
        // Held until the entries are built, because `direct` keeps pointers into the file map.
        std::lock_guard lock(mutex);
        pageSizeNow = pageSize;
        auto repoFiles = files.find(key(repo, revision));
        if (repoFiles != files.end()) {
            // The slash at the end keeps folder "ab" from matching "abc/x". With files "a/x",
            // "a/b/y" and "c", folder "a" lists the directory "a/b" and the file "a/x".
            const std::string prefix = folder.empty() ? std::string() : folder + "/";
            std::set<std::string> dirs;
            std::map<std::string, const File*> direct;
            for (const auto& [p, f] : repoFiles->second) {
                if (p.rfind(prefix, 0) != 0) continue;
                found = true;
                std::string remainder = p.substr(prefix.size());
                auto s = remainder.find('/');
                if (s == std::string::npos) {
                    direct[p] = &f;
                } else {
                    dirs.insert(prefix + remainder.substr(0, s));
                }
            }
            // One sorted set gives directories and files a fixed order, so a cursor means the same
            // place in each page request. A path that is both is listed as a directory.
            std::set<std::string> all(dirs.begin(), dirs.end());
            for (const auto& [p, f] : direct) all.insert(p);
            for (const auto& p : all) {
                if (dirs.count(p)) {
                    entries.push_back({{"type", "directory"},
                                       {"oid", platform::net::sha256Hex("dir:" + p).substr(0, 40)},
                                       {"size", 0},
                                       {"path", p}});
                    continue;
                }
                const File& f = *direct[p];
                // The listed size and hash may be set apart from the real ones, so a test can have
                // the listing disagree with the download.
                std::int64_t size = f.options.listedSize.value_or(f.size);
                nlohmann::json e = {{"type", "file"},
                                    {"oid", platform::net::sha256Hex("blob:" + p).substr(0, 40)},
                                    {"size", size},
                                    {"path", p}};
                std::string sha = f.options.listedSha256.value_or(f.sha256);
                // A generated file without a listed hash has none to show, so it gets no "lfs"
                // part even when the option is on.
                if (f.options.lfs && !sha.empty())
                    e["lfs"] = {{"oid", sha}, {"size", size}, {"pointerSize", 134}};
                entries.push_back(std::move(e));
            }
        }
    }
    // Naming a file as the folder ends here too, since the prefix "a/x/" matches nothing.
    if (!found) {
        res.status = 404;
        res.set_content(folder.empty() ? "{\"error\":\"Repository not found\"}"
                                       : "{\"error\":\"Entry not found\"}",
                        "application/json");
        return;
    }
    // The cursor is an index into the sorted entries; one that cannot be read starts again at the
    // first page.
    std::size_t cursor = 0;
    if (req.has_param("cursor")) {
        try {
            cursor = std::stoul(req.get_param_value("cursor"));
        } catch (...) {
            cursor = 0;
        }
    }
    nlohmann::json page = nlohmann::json::array();
    // Page size 0 puts all entries on one page. With 5 entries and size 2 the pages start at 0, 2
    // and 4, and the last has no Link header because 4 + 2 is not below 5.
    const std::size_t per = pageSizeNow == 0 ? entries.size() : pageSizeNow;
    for (std::size_t i = cursor; i < entries.size() && i < cursor + per; ++i) page.push_back(entries[i]);
    if (pageSizeNow != 0 && cursor + per < entries.size()) {
        // The link points at the hub itself and carries the cursor alone; other query parameters
        // of the request are not passed on.
        std::string next = "http://" + host + ":" + std::to_string(port) + path + "?cursor=" +
                           std::to_string(cursor + per);
        res.set_header("Link", "<" + next + ">; rel=\"next\"");
    }
    res.status = 200;
    res.set_content(page.dump(), "application/json");
}

void FakeHub::Shared::serveFile(const httplib::Request& req, httplib::Response& res, const std::string& repo,
                                const std::string& revision, const std::string& filePath,
                                const std::optional<Fault>& fault) {
    File file;
    {
        std::lock_guard lock(mutex);
        auto r = files.find(key(repo, revision));
        const File* found = nullptr;
        if (r != files.end()) {
            auto f = r->second.find(filePath);
            if (f != r->second.end()) found = &f->second;
        }
        if (found == nullptr) {
            res.status = 404;
            res.set_header("X-Error-Code", "EntryNotFound");
            res.set_content("{\"error\":\"Entry not found\"}", "application/json");
            return;
        }
        // The copy lets the lock go before headers and body are made, so a slow download does not
        // block the test's own calls.
        file = *found;
    }
    if (!file.etag.empty()) res.set_header("ETag", file.etag);
    if (!file.lastModified.empty()) res.set_header("Last-Modified", file.lastModified);
    res.set_header("Accept-Ranges", "bytes");
    res.set_header("X-Repo-Commit", kRepoCommit);

    std::int64_t start = 0;
    std::int64_t end = file.size;  // exclusive
    bool partial = false;
    if (req.has_header("Range") && !(fault && fault->ignoreRange)) {
        auto range = parseRange(req.get_header_value("Range"));
        bool rangeApplies = true;
        if (req.has_header("If-Range")) {
            const std::string v = req.get_header_value("If-Range");
            // A weak ETag never counts, as If-Range asks for a strong match. If neither validator
            // fits, the Range is ignored and the whole file goes out with 200, which tells a
            // resuming client that its part is stale.
            const bool strongMatch = !file.etag.empty() && file.etag.rfind("W/", 0) != 0 && v == file.etag;
            const bool dateMatch = !file.lastModified.empty() && v == file.lastModified;
            rangeApplies = strongMatch || dateMatch;
        }
        if (range && rangeApplies) {
            // A start equal to the size is out of range as well, so resuming a complete file gives
            // 416 with the true size in Content-Range. An empty file answers each readable range
            // this way, unless If-Range rules the range out.
            if (range->first >= file.size) {
                res.status = 416;
                res.set_header("Content-Range", "bytes */" + std::to_string(file.size));
                res.set_content("{\"error\":\"Requested range not satisfiable\"}", "application/json");
                return;
            }
            start = range->first;
            // The header's end is inclusive and `end` is not, hence the + 1. For 100 bytes,
            // "bytes=90-199" gives end 100, a body of 10 bytes and "bytes 90-99/100".
            if (range->second) end = std::min(file.size, *range->second + 1);
            partial = true;
        }
    }
    if (fault && fault->rangeStart) {
        // Header and body both follow the forced start, so the reply is consistent in itself and
        // differs just from what was asked.
        start = std::clamp<std::int64_t>(*fault->rangeStart, 0, file.size);
        end = file.size;
        partial = true;
    }
    res.status = partial ? 206 : 200;
    if (partial)
        res.set_header("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end - 1) + "/" +
                                            std::to_string(file.size));
    sendBody(res, file, start, end - start, fault);
}

// Writes bytes [at, at + n) of a file: its content, or for generated files
// the repeating pattern, in pieces that stay inside it.
static bool writeRange(httplib::DataSink& sink, const std::shared_ptr<const std::string>& content, std::int64_t at, std::size_t n) {
    if (content) return sink.write(content->data() + at, n);
    const std::string& p = pattern();
    std::size_t done = 0;
    while (done < n) {
        // Pieces stop where the pattern wraps: 10 bytes from offset 1048570 go out as 6 from the
        // pattern's end and 4 from its beginning.
        std::size_t pos = static_cast<std::size_t>((at + static_cast<std::int64_t>(done)) % kPatternSize);
        std::size_t piece = std::min(n - done, kPatternSize - pos);
        if (!sink.write(p.data() + pos, piece)) return false;
        done += piece;
    }
    return true;
}

void FakeHub::Shared::sendBody(httplib::Response& res, const File& file, std::int64_t start, std::int64_t length,
                               const std::optional<Fault>& fault) {
    // The values below are copied because the providers run after this method has returned, when
    // `file` and `fault` no longer exist.
    auto content = file.content;
    const std::int64_t truncateAfter = fault ? fault->truncateAfter : -1;
    const std::int64_t stallAfter = fault ? fault->stallAfter : -1;
    const std::size_t chunk = fault && fault->chunkSize ? fault->chunkSize : kDefaultChunk;
    const auto delay = fault ? fault->chunkDelay : std::chrono::milliseconds(0);
    // Shared, because copies of the provider have to see the same flag; the body would otherwise
    // stall again.
    auto stalledOnce = std::make_shared<bool>(false);
    // Read before the head goes out, so a release that comes before the stall point is reached
    // lets the body run through.
    const std::uint64_t generation = currentGeneration();
    if (length <= 0 && truncateAfter < 0) {
        // The server library treats a provider of zero length as one without a
        // length and would poll it for ever; an empty body goes out as is.
        res.set_content(std::string(), file.options.contentType.c_str());
        return;
    }
    // The body counts as in flight from here, before its first byte. Empty bodies have returned
    // above and are never counted.
    bodyStarted();
    if (fault && fault->unsized) {
        res.set_chunked_content_provider(
            file.options.contentType.c_str(),
            [content, start, length, chunk](std::size_t offset, httplib::DataSink& sink) {
                const auto sent = static_cast<std::int64_t>(offset);
                // A chunked body has no length the library could stop at, so the provider itself
                // has to say when it is done.
                if (sent >= length) {
                    sink.done();
                    return true;
                }
                const auto n = static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(chunk), length - sent));
                return writeRange(sink, content, start + sent, n);
            },
            [this](bool) { bodyEnded(); });
        return;
    }
    // The count drops before the last bytes go out, so a client that has the
    // whole body and starts its next request is never counted twice.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    // Reached both from the last piece and from the releaser at the end. The exchange lets the
    // first caller through, so the count drops once, also when the connection breaks early.
    auto endOnce = [this, ended] {
        if (!ended->exchange(true)) bodyEnded();
    };
    res.set_content_provider(
        static_cast<std::size_t>(length), file.options.contentType.c_str(),
        [this, content, start, length, truncateAfter, stallAfter, chunk, delay, stalledOnce, generation, endOnce](
            std::size_t offset, std::size_t remaining, httplib::DataSink& sink) {
            const auto sent = static_cast<std::int64_t>(offset);
            // With a cut at 1000 the first call sends 1000 bytes, and the second arrives here with
            // offset 1000. The promised Content-Length is the full one, so the client sees a short
            // body.
            if (truncateAfter >= 0 && sent >= truncateAfter) return false;  // drop the connection
            if (stallAfter >= 0 && sent >= stallAfter && !*stalledOnce) {
                *stalledOnce = true;
                if (!waitForRelease(generation)) return false;
            }
            // The pause ends early when the hub stops, so long delays do not hold up the
            // destructor.
            if (delay.count() > 0 && !pause(delay)) return false;
            std::size_t n = std::min(remaining, chunk);
            // The piece is shortened to end at the cut; the difference is positive, as the check
            // above has returned otherwise.
            if (truncateAfter >= 0) n = std::min<std::size_t>(n, static_cast<std::size_t>(truncateAfter - sent));
            if (stallAfter >= 0 && !*stalledOnce && sent < stallAfter)
                n = std::min<std::size_t>(n, static_cast<std::size_t>(stallAfter - sent));
            if (n == 0) return true;
            if (sent + static_cast<std::int64_t>(n) >= length) endOnce();
            return writeRange(sink, content, start + sent, n);
        },
        [endOnce](bool) { endOnce(); });
}

FakeHub::FakeHub(std::string host) : shared_(std::make_shared<Shared>()) {
    shared_->host = std::move(host);
    // The handlers hold a plain pointer: a shared one would make the server inside Shared own
    // itself. It stays valid because the destructor joins the thread first.
    auto* s = shared_.get();
    // A stalled or delayed body occupies its worker, so 24 of them at once leave none for further
    // requests. The library deletes the pool.
    s->server.new_task_queue = [] { return new httplib::ThreadPool(24); };
    // One request per connection: the hub then stops promptly, and a client
    // never finds a connection the hub is about to close.
    s->server.set_keep_alive_max_count(1);
    s->server.set_write_timeout(30, 0);
    // One handler takes all paths and routes them itself; the library sends HEAD requests here as
    // well.
    s->server.Get(R"(.*)", [s](const httplib::Request& req, httplib::Response& res) { s->handle(req, res); });
    // Binding apart from listening makes the port known before the thread starts. A failure throws
    // while there is no thread to join.
    s->port = s->server.bind_to_any_port(s->host);
    if (s->port <= 0) throw std::runtime_error("FakeHub cannot listen on " + s->host);
    s->thread = std::thread([s] { s->server.listen_after_bind(); });
    // stop() is ignored until the server runs, so a hub that ends at once
    // would otherwise never stop.
    while (!s->server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The flag is set under the lock, so a worker about to wait cannot miss it. Stalled and paused
// workers are woken before the join, which would otherwise wait for them without end.
FakeHub::~FakeHub() {
    {
        std::lock_guard lock(shared_->mutex);
        shared_->stopping = true;
    }
    shared_->cv.notify_all();
    shared_->server.stop();
    if (shared_->thread.joinable()) shared_->thread.join();
}

const std::string& FakeHub::host() const { return shared_->host; }
int FakeHub::port() const { return shared_->port; }
std::string FakeHub::baseURL() const { return "http://" + shared_->host + ":" + std::to_string(shared_->port); }

std::string FakeHub::resolveURL(const std::string& repo, const std::string& path, const std::string& revision) const {
    return baseURL() + "/" + repo + "/resolve/" + revision + "/" + path;
}

void FakeHub::addFile(const std::string& repo, const std::string& path, std::string content) {
    addFile(repo, path, std::move(content), FileOptions{});
}

void FakeHub::addFolder(const std::string& repo, const std::filesystem::path& folder,
                        const std::filesystem::path& root) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        // Paths are taken from `root`, not `folder`: "/t/m/enc/w.bin" under root "/t/m" is served
        // as "enc/w.bin". generic_string() keeps forward slashes on Windows.
        addFile(repo, std::filesystem::relative(entry.path(), root).generic_string(), readFile(entry.path()));
    }
}

void FakeHub::addGeneratedFile(const std::string& repo, const std::string& path, std::int64_t size) {
    addGeneratedFile(repo, path, size, FileOptions{});
}

void FakeHub::addFile(const std::string& repo, const std::string& path, std::string content, FileOptions options) {
    Shared::File f;
    // Size and hash have to be read before the content is moved away below.
    f.size = static_cast<std::int64_t>(content.size());
    f.sha256 = platform::net::sha256Hex(content);
    f.content = std::make_shared<const std::string>(std::move(content));
    f.etag = options.etag.value_or("\"" + f.sha256 + "\"");
    f.lastModified = options.lastModified.value_or(kDefaultLastModified);
    f.options = options;
    std::lock_guard lock(shared_->mutex);
    // An entry with the same path is replaced; a download under way keeps the old bytes through
    // its own pointer.
    shared_->files[Shared::key(repo, options.revision)][path] = std::move(f);
}

void FakeHub::addGeneratedFile(const std::string& repo, const std::string& path, std::int64_t size,
                               FileOptions options) {
    Shared::File f;
    f.size = size;
    f.sha256 = options.listedSha256.value_or("");
    // `content` stays null, so writeRange() supplies the bytes and even a huge file takes no
    // memory. The default ETag depends on the size alone: two generated files of equal size share
    // it.
    f.etag = options.etag.value_or("\"generated-" + std::to_string(size) + "\"");
    f.lastModified = options.lastModified.value_or(kDefaultLastModified);
    f.options = options;
    std::lock_guard lock(shared_->mutex);
    shared_->files[Shared::key(repo, options.revision)][path] = std::move(f);
}

// `offset` counts from the start of the file, so the result equals what a download sends for that
// range.
std::string FakeHub::generatedBytes(std::int64_t offset, std::size_t length) {
    const std::string& p = pattern();
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < length; ++i)
        out += p[static_cast<std::size_t>((offset + static_cast<std::int64_t>(i)) % kPatternSize)];
    return out;
}

// An empty string means the file matches; otherwise the text names the first problem found. The
// file is read a megabyte at a time, so its size does not matter for memory.
std::string FakeHub::generatedFileMismatch(const std::filesystem::path& file, std::int64_t size) {
    std::error_code ec;
    const auto actual = std::filesystem::file_size(file, ec);
    if (ec) return file.string() + ": " + ec.message();
    if (static_cast<std::int64_t>(actual) != size)
        return file.string() + " has " + std::to_string(actual) + " bytes, not " + std::to_string(size);
    std::ifstream in(file, std::ios::binary);
    const std::string& p = pattern();
    std::string chunk(kPatternSize, '\0');
    // Every read starts at a multiple of the pattern's size, so it lines up with the pattern.
    for (std::int64_t at = 0; at < size; at += static_cast<std::int64_t>(kPatternSize)) {
        const auto n =
            static_cast<std::size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(kPatternSize), size - at));
        if (!in.read(chunk.data(), static_cast<std::streamsize>(n)))
            return file.string() + ": read failed at byte " + std::to_string(at);
        if (std::memcmp(chunk.data(), p.data(), n) != 0) {
            // memcmp has found a difference within `n` bytes, so this search ends before the read
            // part does.
            std::size_t i = 0;
            while (chunk[i] == p[i]) ++i;
            return file.string() + " differs at byte " + std::to_string(at + static_cast<std::int64_t>(i));
        }
    }
    return {};
}

void FakeHub::removeFile(const std::string& repo, const std::string& path, const std::string& revision) {
    std::lock_guard lock(shared_->mutex);
    auto r = shared_->files.find(Shared::key(repo, revision));
    if (r != shared_->files.end()) r->second.erase(path);
}

std::string FakeHub::etag(const std::string& repo, const std::string& path, const std::string& revision) const {
    std::lock_guard lock(shared_->mutex);
    auto r = shared_->files.find(Shared::key(repo, revision));
    if (r == shared_->files.end()) return {};
    auto f = r->second.find(path);
    return f == r->second.end() ? std::string() : f->second.etag;
}

void FakeHub::setCommit(const std::string& repo, std::string commit) {
    std::lock_guard lock(shared_->mutex);
    shared_->commits[repo] = std::move(commit);
}

const char* FakeHub::defaultCommit() { return kRepoCommit; }

void FakeHub::setPageSize(std::size_t entries) {
    std::lock_guard lock(shared_->mutex);
    shared_->pageSize = entries;
}

void FakeHub::addFault(const std::string& pathSuffix, Fault fault, int times) {
    // A stored count of 0 would never be counted down and the fault would stay for ever, just as a
    // negative count does on purpose.
    if (times == 0) return;
    std::lock_guard lock(shared_->mutex);
    shared_->faults.push_back({pathSuffix, std::move(fault), times});
}

void FakeHub::clearFaults() {
    // A request that has taken its fault already keeps its own copy and plays it out.
    std::lock_guard lock(shared_->mutex);
    shared_->faults.clear();
}

void FakeHub::releaseStalls() {
    {
        std::lock_guard lock(shared_->mutex);
        // Ends the stalls that read the old value, including those not yet at their stall point;
        // requests that begin later wait for the next release.
        ++shared_->releaseGeneration;
    }
    shared_->cv.notify_all();
}

std::vector<FakeHub::Request> FakeHub::requests() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->log;
}

std::vector<FakeHub::Request> FakeHub::requestsMatching(const std::string& fragment) const {
    std::lock_guard lock(shared_->mutex);
    std::vector<Request> out;
    for (const auto& r : shared_->log)
        if (r.path.find(fragment) != std::string::npos) out.push_back(r);
    return out;
}

void FakeHub::clearRequests() {
    std::lock_guard lock(shared_->mutex);
    shared_->log.clear();
}

int FakeHub::inFlight() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->inFlight;
}

int FakeHub::maxInFlight() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->maxInFlight;
}

void FakeHub::resetMaxInFlight() {
    std::lock_guard lock(shared_->mutex);
    // Starts again from the bodies still running, not from 0, so the maximum never lies below the
    // present count.
    shared_->maxInFlight = shared_->inFlight;
}

bool FakeHub::waitForInFlight(int count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(shared_->mutex);
    // Returns true at once if enough bodies are running already, and false if the timeout passes
    // first.
    return shared_->cv.wait_for(lock, timeout, [&] { return shared_->inFlight >= count; });
}

}  // namespace testsupport
