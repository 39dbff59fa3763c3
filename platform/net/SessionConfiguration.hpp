#pragma once
// Settings shared by every request of one HttpSession.
#include <cstddef>
#include <optional>
#include <string>

namespace platform::net {

struct ProxyEndpoint {
    std::string host;
    int port = 0;
    bool operator==(const ProxyEndpoint&) const = default;
};

// HTTP proxies by the scheme of the target URL. Nothing else from the
// environment is consulted: a scheme without an entry goes direct.
struct ProxySettings {
    std::optional<ProxyEndpoint> https;
    std::optional<ProxyEndpoint> http;
    bool empty() const { return !https && !http; }
    bool operator==(const ProxySettings&) const = default;
};

struct SessionConfiguration {
    ProxySettings proxies;
    int maximumRedirects = 16;
    // Whole-transfer limit in seconds; 0 or less means none. The per-request
    // idle limit is HttpRequest::timeout.
    double resourceTimeout = 0;
    // Receive buffer per transfer; larger buffers mean fewer, bigger chunks.
    std::size_t receiveBufferSize = 256 * 1024;
    std::string userAgent = "zuruduve/0.1";

    static SessionConfiguration defaultConfiguration() { return {}; }
    bool operator==(const SessionConfiguration&) const = default;
};

}  // namespace platform::net
