#pragma once
// What every request to the model hub shares: the one HTTP session (with the
// proxy settings), the process-wide offline switch, the access token and how
// it may be attached, and the response helpers (next-page link, HTML test,
// JSON validation, Retry-After).
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "platform/net/HttpRequest.hpp"
#include "platform/net/HttpResponse.hpp"
#include "platform/net/HttpSession.hpp"

namespace zuruduve {

class HFClient {
public:
    // Made once, on first use, with ModelRegistry::configureProxySettings();
    // proxy variables changed later do not affect it.
    static platform::net::HttpSession& session();

    // The process-wide offline switch (read and written through ModelHub).
    static bool offlineMode();
    static void setOfflineMode(bool on);

    // The first of HF_TOKEN, HUGGING_FACE_HUB_TOKEN, HUGGINGFACEHUB_API_TOKEN
    // that is set (an empty value counts), read at every call, never stored.
    static std::optional<std::string> huggingFaceToken();
    // Whether a token may go to `url`: only to the host and port of the
    // configured base URL, and only over HTTPS or to a loopback address. The
    // loopback exemption holds for a direct connection only: the session
    // drops the field from a plain-http request that goes through a proxy.
    static bool tokenAllowedFor(const std::string& url);
    // Sets "Authorization: Bearer <token>" on a request when there is a
    // non-empty token and tokenAllowedFor(request.url); removes the field otherwise.
    static void applyAuthorization(platform::net::HttpRequest& request);

    // The rel="next" target of the Link header.
    static std::optional<std::string> nextPageURL(const platform::net::HttpResponse& response);
    // The body's first 512 bytes start like an HTML or XML document.
    static bool looksLikeHTML(std::string_view body);
    // Throws DownloadError::htmlErrorResponse when markup came where JSON was expected.
    static void validateJSONResponse(std::string_view body, const std::string& path);
    // The Retry-After header in seconds (a number, or an HTTP date from `now`), at least 0.
    static std::optional<double> retryAfter(const platform::net::HttpResponse& response);
    static std::optional<double> retryAfter(const platform::net::HttpResponse& response,
                                            std::chrono::system_clock::time_point now);
};

}  // namespace zuruduve
