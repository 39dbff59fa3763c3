#pragma once
// The head of an HTTP response: status, final URL (after redirects) and fields.
#include <cstdint>
#include <optional>
#include <string>

#include "platform/net/HttpHeaders.hpp"

namespace platform::net {

struct HttpResponse {
    int statusCode = 0;
    std::string url;
    HttpHeaders headers;
    // Bytes the body will carry as sent on the wire, from Content-Length; -1
    // when unknown (no length, chunked, or a content coding that is decoded).
    std::int64_t expectedContentLength = -1;

    std::optional<std::string> header(std::string_view name) const { return headers.value(name); }
    bool isSuccess() const { return statusCode >= 200 && statusCode <= 299; }
};

}  // namespace platform::net
