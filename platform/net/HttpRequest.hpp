#pragma once
// One HTTP request as the session sends it.
#include <optional>
#include <string>

#include "platform/net/HttpHeaders.hpp"

namespace platform::net {

struct HttpRequest {
    std::string url;
    std::string method = "GET";
    HttpHeaders headers;
    // Seconds the request may sit without receiving anything (connecting
    // included) before it fails with timedOut; 0 or less waits for ever.
    double timeout = 60;

    HttpRequest() = default;
    explicit HttpRequest(std::string u, double timeoutSeconds = 60) : url(std::move(u)), timeout(timeoutSeconds) {}

    void setHeader(const std::string& name, std::string value) { headers.set(name, std::move(value)); }
    std::optional<std::string> header(std::string_view name) const { return headers.value(name); }
};

}  // namespace platform::net
