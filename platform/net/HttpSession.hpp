#pragma once
// HTTP client on libcurl. A session holds its configuration (proxies,
// redirect limit, buffer size) and a small pool of connections that sequential
// requests reuse. Requests run on the calling thread: data() returns a whole
// body, makeTask()+run() streams one to a delegate. Redirects are followed
// here; a hop to another origin (scheme, host, port) drops the Authorization
// and Cookie fields. Proxy variables of the environment are never read by the
// session itself: only SessionConfiguration::proxies apply. A request that
// goes through a proxy in plain http never carries Authorization: the proxy
// would read it.
#include <cstddef>
#include <memory>
#include <string>

#include "platform/net/HttpRequest.hpp"
#include "platform/net/HttpResponse.hpp"
#include "platform/net/HttpTask.hpp"
#include "platform/net/SessionConfiguration.hpp"

namespace platform::net {

struct DataResponse {
    HttpResponse response;
    std::string body;
};

class HttpSession {
public:
    explicit HttpSession(SessionConfiguration configuration = SessionConfiguration::defaultConfiguration());
    ~HttpSession();
    HttpSession(const HttpSession&) = delete;
    HttpSession& operator=(const HttpSession&) = delete;

    const SessionConfiguration& configuration() const;

    std::shared_ptr<HttpTask> makeTask(HttpRequest request);
    // Caps for bodies kept in memory: JSON and listing pages, small files.
    static constexpr std::size_t listingBodyLimit = std::size_t{16} << 20;
    static constexpr std::size_t smallFileBodyLimit = std::size_t{64} << 20;

    // Sends the request once and keeps the (decoded) body in memory, at most
    // `maximumBodyBytes` of it: a longer body (announced or sent) ends the
    // transfer with UrlError::Code::dataLengthExceedsMaximum naming the URL.
    // Any status is returned; transport failures throw UrlError and
    // cancellation of the calling thread's token throws
    // zuruduve::CancellationError.
    DataResponse data(const HttpRequest& request, std::size_t maximumBodyBytes = smallFileBodyLimit);

private:
    std::shared_ptr<HttpTask::SessionState> state_;
};

}  // namespace platform::net
