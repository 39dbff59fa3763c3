/*
 * Carries out one request over libcurl and follows redirects itself, one Hop at a time. run()
 * borrows a pair of handles from the session's pool, sets up the easy handle afresh for each hop
 * and drives it through the multi handle. On the same thread libcurl calls onHeader and onWrite,
 * which fill the Hop and feed the delegate. A callback that wants to stop sets a flag in the Hop
 * and returns 0; run() reads the flags before libcurl's result. cancel() may come from another
 * thread, so it uses an atomic flag and reaches multi_ under wakeMutex_.
 */
#include "platform/net/HttpTask.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "platform/net/SessionConfiguration.hpp"
#include "platform/net/Url.hpp"
#include "platform/net/UrlError.hpp"
#include "platform/system/Error.hpp"

namespace platform::net {

namespace {

void globalInit() {
    // Initialisation of a local static runs once even when several threads arrive together, so the
    // global setup is done before any of them creates a handle.
    static const bool done = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)done;
}

struct Handles {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
};

}  // namespace

// Shared by the session and its tasks through shared_ptr, so the configuration and the pool last
// until the last of them is gone. The mutex guards only the idle list; a pair taken by acquire()
// belongs to one task until release().
struct HttpTask::SessionState {
    explicit SessionState(SessionConfiguration c) : configuration(std::move(c)) {}
    ~SessionState() {
        for (auto& h : idle) {
            curl_multi_cleanup(h.multi);
            curl_easy_cleanup(h.easy);
        }
    }

    // Each transfer takes a multi handle with its easy handle; handing them
    // back keeps their connection cache for the next request.
    Handles acquire() {
        {
            // The lock covers only the look at the pool; new handles are created outside it, so a
            // slow setup doesn't hold up other tasks.
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                // Takes the pair returned last, whose connections have been idle for the shortest
                // time.
                Handles h = idle.back();
                idle.pop_back();
                return h;
            }
        }
        globalInit();
        Handles h{curl_multi_init(), curl_easy_init()};
        if (h.multi == nullptr || h.easy == nullptr) {
            // One of the two may have been created, and nothing else owns it yet.
            if (h.multi) curl_multi_cleanup(h.multi);
            if (h.easy) curl_easy_cleanup(h.easy);
            throw UrlError(UrlError::Code::unknown, "cannot create a transfer handle");
        }
        return h;
    }

    void release(Handles h) {
        std::lock_guard lock(mutex);
        // At most 8 idle pairs are kept; a ninth is destroyed together with its cached
        // connections. More than 8 transfers can still run at once.
        if (idle.size() < 8) {
            idle.push_back(h);
            return;
        }
        curl_multi_cleanup(h.multi);
        curl_easy_cleanup(h.easy);
    }

    SessionConfiguration configuration;
    std::mutex mutex;
    std::vector<Handles> idle;
};

std::shared_ptr<HttpTask::SessionState> HttpTask::makeSessionState(SessionConfiguration configuration) {
    return std::make_shared<SessionState>(std::move(configuration));
}

const SessionConfiguration& HttpTask::configurationOf(const SessionState& state) { return state.configuration; }

namespace {

// Other 3xx codes, such as 304, are not followed and reach the delegate as final responses.
bool isRedirectStatus(int s) { return s == 301 || s == 302 || s == 303 || s == 307 || s == 308; }

// Strips spaces and tabs at both ends; text made only of these gives an empty string.
std::string trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) --e;
    return std::string(s.substr(b, e - b));
}

// Folds libcurl's results into the coarser UrlError codes. A certificate that fails verification
// stays apart from other TLS failures. Results not listed become unknown, among them the
// CURLE_FAILED_INIT that run() sets when the multi handle reports an error.
UrlError::Code codeFor(CURLcode rc) {
    using C = UrlError::Code;
    switch (rc) {
        case CURLE_UNSUPPORTED_PROTOCOL: return C::unsupportedURL;
        case CURLE_URL_MALFORMAT: return C::badURL;
        case CURLE_COULDNT_RESOLVE_PROXY:
        case CURLE_COULDNT_RESOLVE_HOST: return C::cannotFindHost;
        case CURLE_COULDNT_CONNECT: return C::cannotConnectToHost;
        case CURLE_OPERATION_TIMEDOUT: return C::timedOut;
        case CURLE_PARTIAL_FILE:
        case CURLE_RECV_ERROR:
        case CURLE_SEND_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_HTTP2:
        case CURLE_HTTP2_STREAM:
        case CURLE_HTTP3: return C::networkConnectionLost;
        case CURLE_TOO_MANY_REDIRECTS: return C::httpTooManyRedirects;
        case CURLE_BAD_CONTENT_ENCODING: return C::cannotDecodeContentData;
        case CURLE_WEIRD_SERVER_REPLY: return C::badServerResponse;
        case CURLE_PEER_FAILED_VERIFICATION: return C::serverCertificateUntrusted;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_SSL_ENGINE_NOTFOUND:
        case CURLE_SSL_ENGINE_SETFAILED:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ENGINE_INITFAILED:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_SHUTDOWN_FAILED:
        case CURLE_SSL_CRL_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_CLIENTCERT: return C::secureConnectionFailed;
        case CURLE_ABORTED_BY_CALLBACK:
        // libcurl reports a write error when onHeader or onWrite returns 0.
        case CURLE_WRITE_ERROR: return C::cancelled;
        default: return C::unknown;
    }
}

// The state of one hop (one request/response exchange) of a transfer.
struct Hop {
    HttpTask* task = nullptr;
    HttpStreamDelegate* delegate = nullptr;
    const platform::system::CancellationToken* token = nullptr;
    std::string url;
    bool decode = false;
    bool followRedirects = true;

    int status = 0;
    HttpHeaders headers;
    // Set at the blank line that ends the final head; header lines after it are ignored.
    bool headDone = false;
    bool redirect = false;
    // Set just before the delegate sees the head. It lets body bytes through in onWrite and makes
    // run() hand the response to the caller.
    bool delivered = false;
    HttpResponse response;
    // These three keep the reason for a stop, which libcurl's result can't tell: the token leads
    // to CancellationError, the other two to UrlError's cancelled.
    bool abortedByDelegate = false;
    bool abortedByCancel = false;
    bool abortedByToken = false;
    char errorBuffer[CURL_ERROR_SIZE] = {0};
};

// Gives the announced body length, or -1 when there is none to rely on. "1024" gives 1024, while
// "12a" gives -1, and so does a field sent twice, since it reads as "5, 5" and the comma is no
// digit.
std::int64_t contentLengthOf(const HttpHeaders& headers, bool decode) {
    if (auto te = headers.value("Transfer-Encoding")) {
        std::string v = *te;
        std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (v.find("chunked") != std::string::npos) return -1;
    }
    // When libcurl decodes the body, Content-Length counts the encoded bytes and says nothing
    // about the size the delegate will receive.
    if (decode) {
        if (auto ce = headers.value("Content-Encoding"); ce && trim(*ce) != "identity" && !trim(*ce).empty()) return -1;
    }
    auto cl = headers.value("Content-Length");
    if (!cl) return -1;
    std::string v = trim(*cl);
    // Eighteen digits always fit in an int64, whose maximum has 19, so the loop below can't
    // overflow.
    if (v.empty() || v.size() > 18) return -1;
    std::int64_t n = 0;
    for (char c : v) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

// libcurl calls this once for each complete header line, which is not null-terminated. Returning
// anything but len makes libcurl abort the transfer.
size_t onHeader(char* buffer, size_t size, size_t count, void* userData) {
    const size_t len = size * count;
    Hop& h = *static_cast<Hop*>(userData);
    if (h.headDone) return len;  // trailers
    std::string_view line(buffer, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // A status line starts a new head, so whatever an earlier one left is cleared. In "HTTP/1.1
    // 404 Not Found" the digits after the first space give 404; the version and the reason text
    // are not used.
    if (line.substr(0, 5) == "HTTP/") {
        h.status = 0;
        h.headers.clear();
        std::size_t sp = line.find(' ');
        if (sp != std::string_view::npos) {
            int code = 0;
            std::size_t i = sp + 1;
            for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) code = code * 10 + (line[i] - '0');
            h.status = code;
        }
        return len;
    }
    if (line.empty()) {
        // After a 100 or 103, headDone stays false so that the next status line is still read.
        if (h.status >= 100 && h.status < 200) {  // interim response; the real head follows
            h.status = 0;
            h.headers.clear();
            return len;
        }
        h.headDone = true;
        // A redirect status without Location can't be followed and is delivered like any other
        // response. The same happens when the configuration allows no redirects.
        if (h.followRedirects && isRedirectStatus(h.status) && h.headers.contains("Location")) {
            h.redirect = true;
            return len;
        }
        h.response.statusCode = h.status;
        h.response.url = h.url;
        h.response.headers = h.headers;
        h.response.expectedContentLength = contentLengthOf(h.headers, h.decode);
        // Set before the call, so the caller still gets the response head when the delegate
        // answers cancel.
        h.delivered = true;
        if (h.delegate->didReceiveResponse(h.response) == HttpStreamDelegate::Disposition::cancel) {
            h.abortedByDelegate = true;
            return 0;
        }
        // The delegate may have called cancel() on the task instead of returning cancel.
        if (h.task->isCancelled()) {
            h.abortedByCancel = true;
            return 0;
        }
        return len;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !h.headers.empty()) {
        h.headers.appendToLastValue(" " + trim(line));  // obsolete line folding
        return len;
    }
    // Splits at the first colon, so a value may hold more of them, as in "Host: example:8080". A
    // line without a colon is skipped.
    std::size_t colon = line.find(':');
    if (colon != std::string_view::npos) h.headers.add(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    return len;
}

size_t onWrite(char* data, size_t size, size_t count, void* userData) {
    const size_t len = size * count;
    Hop& h = *static_cast<Hop*>(userData);
    if (h.redirect || !h.delivered) return len;  // a redirect's body is dropped
    // Tested before the delegate is called, so no further data reaches it once the token is
    // cancelled.
    if (h.token->isCancelled()) {
        h.abortedByToken = true;
        return 0;
    }
    h.delegate->didReceiveData(data, len);
    // Tested after the call because a delegate may cancel the task from inside it, as the
    // session's Collector does when the body outgrows its cap.
    if (h.task->isCancelled()) {
        h.abortedByCancel = true;
        return 0;
    }
    return len;
}

struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

HttpTask::HttpTask(std::shared_ptr<SessionState> session, HttpRequest request, bool decodeContent)
    : session_(std::move(session)), request_(std::move(request)), decodeContent_(decodeContent) {}

HttpTask::~HttpTask() = default;

void HttpTask::cancel() noexcept {
    // The flag is set before the wake-up, so the loop in run() finds it as soon as the poll
    // returns. Holding the mutex keeps run() from giving the handle back to the pool during the
    // wake-up. Before and after a run multi_ is null and only the flag is set.
    cancelled_.store(true, std::memory_order_release);
    std::lock_guard lock(wakeMutex_);
    if (multi_ != nullptr) curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

// Reports failures of the transfer in HttpCompletion::error rather than throwing them. A response
// may come with an error, when the head had arrived before the transfer failed.
HttpCompletion HttpTask::run(HttpStreamDelegate& delegate, const platform::system::CancellationToken& token) {
    HttpCompletion out;
    // The exchange lets exactly one caller through, even if two threads call run() together.
    if (started_.exchange(true)) {
        out.error = std::make_exception_ptr(UrlError(UrlError::Code::unknown, "a task runs only once"));
        return out;
    }
    // The token is looked at before the task's own flag, so when both are set the caller gets
    // CancellationError.
    if (token.isCancelled()) {
        out.error = std::make_exception_ptr(zuruduve::CancellationError());
        return out;
    }
    if (isCancelled()) {
        out.error = std::make_exception_ptr(UrlError(UrlError::Code::cancelled));
        return out;
    }
    const SessionConfiguration& config = session_->configuration;
    Handles handles;
    try {
        handles = session_->acquire();
    } catch (...) {
        out.error = std::current_exception();
        return out;
    }
    {
        // From here cancel() can wake the poll. A cancel() that came earlier is not lost, because
        // the loop below tests the flag before it does any work.
        std::lock_guard lock(wakeMutex_);
        multi_ = handles.multi;
    }

    // A working copy: redirects change its URL, method and headers, and request_ stays as given.
    HttpRequest req = request_;
    // Counts over the whole chain: with a limit of 2, the third redirect ends the task with
    // httpTooManyRedirects.
    int redirects = 0;
    for (;;) {
        auto parsed = Url::parse(req.url);
        if (!parsed) {
            out.error = std::make_exception_ptr(UrlError(UrlError::Code::badURL, req.url));
            break;
        }
        if (parsed->scheme != "http" && parsed->scheme != "https") {
            out.error = std::make_exception_ptr(UrlError(UrlError::Code::unsupportedURL, req.url));
            break;
        }
        Hop hop;
        hop.task = this;
        hop.delegate = &delegate;
        hop.token = &token;
        hop.url = req.url;
        hop.decode = decodeContent_;
        hop.followRedirects = config.maximumRedirects > 0;

        CURL* e = handles.easy;
        // Clears the options of the previous hop or task, whose pointers to its Hop and header
        // list are no longer valid. Open connections survive the reset.
        curl_easy_reset(e);
        curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
        // Keeps libcurl from using signals for timeouts, which would not work with requests on
        // several threads.
        curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
        // Redirects go through the loop here, so the origin check can strip credentials before the
        // next hop is sent.
        curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
        // Without this, a proxy's answer to CONNECT would reach onHeader and pass for the final
        // head, and the server's real one would be ignored.
        curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(e, CURLOPT_ERRORBUFFER, hop.errorBuffer);
        curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &onHeader);
        curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
        curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &onWrite);
        curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
        // Keeps the size within a range libcurl accepts: a configured 100 becomes 1024.
        long buffer = static_cast<long>(std::clamp<std::size_t>(config.receiveBufferSize, 1024, CURL_MAX_READ_SIZE));
        curl_easy_setopt(e, CURLOPT_BUFFERSIZE, buffer);
        if (req.method == "GET") {
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
        } else if (req.method == "HEAD") {
            // Tells libcurl that no body follows. HEAD set as a custom method would leave it
            // waiting for one.
            curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
        } else {
            curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        }
        // Only the configured proxies; an empty string also stops libcurl
        // from reading proxy variables of the environment.
        const auto& proxy = parsed->scheme == "https" ? config.proxies.https : config.proxies.http;
        std::string proxyText = proxy ? "http://" + proxy->host + ":" + std::to_string(proxy->port) : std::string();
        curl_easy_setopt(e, CURLOPT_PROXY, proxyText.c_str());
        curl_easy_setopt(e, CURLOPT_NOPROXY, "");
        // A proxy reads a plain-http request whole: credentials never go
        // that way (through a proxy, only a tunnelled https request keeps them).
        if (proxy && parsed->scheme == "http") req.headers.remove("Authorization");
        if (req.timeout > 0) {
            // Covers both phases of the wait. A timeout of 2.5 gives 2500 ms to connect, then
            // fails the transfer if it stays below 1 byte per second for 3 seconds, as the second
            // option takes whole seconds and is rounded up.
            long ms = static_cast<long>(std::ceil(req.timeout * 1000.0));
            curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, std::max(1L, ms));
            curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
            curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(std::ceil(req.timeout))));
        }
        if (config.resourceTimeout > 0)
            curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(std::ceil(config.resourceTimeout * 1000.0)));
        // A task that doesn't decode leaves this unset, and its delegate gets the body as it was
        // sent.
        if (decodeContent_) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
        std::unique_ptr<curl_slist, SlistDeleter> list;
        bool hasAgent = false;
        for (const auto& [name, value] : req.headers.entries()) {
            if (HttpHeaders::namesEqual(name, "User-Agent")) hasAgent = true;
            // libcurl sends a field without a value only when it is written "Name;". With "Name:"
            // it would leave the field out.
            std::string line = value.empty() ? name + ";" : name + ": " + value;
            curl_slist* next = curl_slist_append(list.get(), line.c_str());
            if (next == nullptr) break;
            // Appending to a list returns the same head, so ownership is released first; reset()
            // alone would free the list it is about to keep.
            list.release();
            list.reset(next);
        }
        if (!hasAgent) curl_easy_setopt(e, CURLOPT_USERAGENT, config.userAgent.c_str());
        // libcurl keeps the pointer and doesn't copy the list, so the list has to live until the
        // handle is removed below.
        curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());

        CURLcode result = CURLE_OK;
        bool finished = false;
        curl_multi_add_handle(handles.multi, e);
        for (;;) {
            // Both tests come before the first perform, so a cancel between two hops stops the
            // next request from being sent.
            if (isCancelled()) {
                hop.abortedByCancel = true;
                break;
            }
            if (token.isCancelled()) {
                hop.abortedByToken = true;
                break;
            }
            int running = 0;
            CURLMcode mc = curl_multi_perform(handles.multi, &running);
            if (mc != CURLM_OK) {
                result = CURLE_FAILED_INIT;
                break;
            }
            int queued = 0;
            // The message is valid only until the next call on the multi handle, so the result is
            // copied out at once.
            while (CURLMsg* m = curl_multi_info_read(handles.multi, &queued)) {
                if (m->msg == CURLMSG_DONE && m->easy_handle == e) {
                    result = m->data.result;
                    finished = true;
                }
            }
            if (finished) break;
            // Wakes on socket activity, on cancel() and at least every 100 ms
            // to look at the cancellation token.
            curl_multi_poll(handles.multi, nullptr, 0, 100, nullptr);
        }
        // Also ends a transfer that was broken off. It has to happen while hop and list still
        // exist, because the handle points at both.
        curl_multi_remove_handle(handles.multi, e);

        if (hop.delivered) out.response = hop.response;
        // The flags go first: a callback that stopped the transfer also leaves a write error in
        // result, which says less about the cause.
        if (hop.abortedByToken) {
            out.error = std::make_exception_ptr(zuruduve::CancellationError());
            break;
        }
        if (hop.abortedByCancel || hop.abortedByDelegate) {
            out.error = std::make_exception_ptr(UrlError(UrlError::Code::cancelled));
            break;
        }
        if (!finished || result != CURLE_OK) {
            // The error buffer holds the more detailed text; if libcurl left it empty, the general
            // text for the code is used.
            out.error = std::make_exception_ptr(UrlError(codeFor(result), hop.errorBuffer[0] ? hop.errorBuffer
                                                                                            : curl_easy_strerror(result)));
            break;
        }
        if (!hop.redirect) break;

        // Follow the redirect.
        if (++redirects > config.maximumRedirects) {
            out.error = std::make_exception_ptr(UrlError(UrlError::Code::httpTooManyRedirects));
            break;
        }
        auto location = hop.headers.value("Location");
        // Resolved against the URL of this hop, not the one first requested. A target that can't
        // be resolved or parsed ends in the same error below.
        auto target = location ? Url::resolve(req.url, trim(*location)) : std::nullopt;
        auto next = target ? Url::parse(*target) : std::nullopt;
        if (!next) {
            out.error = std::make_exception_ptr(UrlError(UrlError::Code::badServerResponse, "unusable redirect target"));
            break;
        }
        if (next->scheme != "http" && next->scheme != "https") {
            out.error = std::make_exception_ptr(UrlError(UrlError::Code::unsupportedURL, *target));
            break;
        }
        // The fields are removed from the working copy, so they stay off for the rest of the
        // chain, even if a later hop returns to the first origin.
        if (!next->sameOrigin(*parsed)) {
            // Credentials belong to the origin they were given for.
            req.headers.remove("Authorization");
            req.headers.remove("Cookie");
            req.headers.remove("Proxy-Authorization");
        }
        // A 303 turns a POST into a GET, while HEAD stays HEAD. The other redirect statuses repeat
        // the method unchanged.
        if (hop.status == 303 && req.method != "HEAD") req.method = "GET";
        req.url = *target;
    }

    {
        // Cleared before release(), so a late cancel() can't touch a handle that another task may
        // already be using or that has been destroyed.
        std::lock_guard lock(wakeMutex_);
        multi_ = nullptr;
    }
    session_->release(handles);
    return out;
}

}  // namespace platform::net
