#pragma once
// Absolute URLs: strict parsing (no blanks, control or non-ASCII characters,
// nothing RFC 3986 forbids unescaped), origin comparison, reference
// resolution for redirects, and percent-encoding of path text.
#include <optional>
#include <string>
#include <string_view>

namespace platform::net {

struct Url {
    std::string text;    // as given
    std::string scheme;  // lower case
    std::string host;    // lower case; IPv6 literals keep their brackets
    std::optional<int> port;  // only when written in the URL
    std::string path;    // percent-encoded, "/" when empty
    std::string query;   // without the "?"

    // nullopt for text that is not an absolute URL with a scheme and a host.
    static std::optional<Url> parse(std::string_view text);
    // `reference` (absolute or relative) resolved against `base`.
    static std::optional<std::string> resolve(std::string_view base, std::string_view reference);

    // The explicit port, else 80 for http and 443 for https (0 for others).
    int effectivePort() const;
    // Same scheme, host and effective port.
    bool sameOrigin(const Url& other) const;
    // localhost, 127.0.0.0/8 or [::1].
    bool isLoopback() const;
};

// Percent-encodes every byte outside the characters a URL path allows
// unescaped (letters, digits, "-._~", "!$&'()*+,;=", ":", "@" and "/").
std::string percentEncodePath(std::string_view path);

}  // namespace platform::net
