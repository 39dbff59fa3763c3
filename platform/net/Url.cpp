/*
 * Parses, compares and resolves absolute URLs on top of libcurl's URL API. Text passes a character
 * check before curl splits it, and the parts are then copied into plain strings, with scheme and
 * host lowered so that the comparisons can be exact. Resolving a reference ends by parsing the
 * result, so both ways in apply the same rules. Encoding path text is independent of the rest.
 */
#include "platform/net/Url.hpp"

#include <curl/curl.h>

#include <memory>

namespace platform::net {

namespace {

struct UrlHandleDeleter {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlHandleDeleter>;

// Copies the component and releases curl's own allocation. A missing component and a curl failure
// both come back as nullopt.
std::optional<std::string> part(CURLU* u, CURLUPart which, unsigned flags = 0) {
    char* out = nullptr;
    if (curl_url_get(u, which, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
}

// Only ASCII letters change, whatever the process locale is.
std::string lowered(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

bool hasForbiddenCharacter(std::string_view text) {
    for (unsigned char c : text) {
        if (c <= 0x20 || c >= 0x7f) return true;
        switch (c) {
            case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}': return true;
            default: break;
        }
    }
    return false;
}

}  // namespace

std::optional<Url> Url::parse(std::string_view text) {
    if (text.empty() || hasForbiddenCharacter(text)) return std::nullopt;
    UrlHandle u(curl_url());
    if (!u) return std::nullopt;
    std::string s(text);
    // The flag also lets through schemes that curl itself cannot transfer, so a caller that needs
    // http or https must check the scheme.
    if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    Url out;
    out.text = s;
    auto scheme = part(u.get(), CURLUPART_SCHEME);
    auto host = part(u.get(), CURLUPART_HOST);
    if (!scheme || !host || host->empty()) return std::nullopt;
    out.scheme = lowered(*scheme);
    out.host = lowered(*host);
    if (auto p = part(u.get(), CURLUPART_PORT)) {
        try {
            out.port = std::stoi(*p);
        } catch (...) {
            return std::nullopt;
        }
    }
    if (auto p = part(u.get(), CURLUPART_PATH); p && !p->empty()) {
        out.path = std::move(*p);
    } else {
        out.path.assign(1, '/');
    }
    if (auto q = part(u.get(), CURLUPART_QUERY)) out.query = std::move(*q);
    return out;
}

std::optional<std::string> Url::resolve(std::string_view base, std::string_view reference) {
    UrlHandle u(curl_url());
    if (!u) return std::nullopt;
    std::string b(base), r(reference);
    if (curl_url_set(u.get(), CURLUPART_URL, b.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    if (curl_url_set(u.get(), CURLUPART_URL, r.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return std::nullopt;
    auto out = part(u.get(), CURLUPART_URL);
    if (!out || !parse(*out)) return std::nullopt;
    return out;
}

int Url::effectivePort() const {
    if (port) return *port;
    if (scheme == "https") return 443;
    if (scheme == "http") return 80;
    return 0;
}

bool Url::sameOrigin(const Url& other) const {
    return scheme == other.scheme && host == other.host && effectivePort() == other.effectivePort();
}

bool Url::isLoopback() const {
    if (host == "localhost" || host == "[::1]") return true;
    // Dotted-quad 127.x.y.z.
    int parts = 0;
    std::size_t i = 0;
    std::string first;
    // The bound includes host.size() so that a trailing dot yields one last empty piece, which is
    // refused: "127.0.0.1." is not accepted.
    while (i <= host.size()) {
        std::size_t j = host.find('.', i);
        if (j == std::string::npos) j = host.size();
        std::string piece = host.substr(i, j - i);
        // At most three digits also keeps std::stoi below from overflowing.
        if (piece.empty() || piece.size() > 3) return false;
        for (char c : piece)
            if (c < '0' || c > '9') return false;
        if (std::stoi(piece) > 255) return false;
        if (parts == 0) first = piece;
        ++parts;
        i = j + 1;
    }
    return parts == 4 && std::stoi(first) == 127;
}

std::string percentEncodePath(std::string_view path) {
    static const char* hexDigits = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (unsigned char c : path) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!keep) {
            switch (c) {
                case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'': case '(':
                case ')': case '*': case '+': case ',': case ';': case '=': case ':': case '@': case '/':
                    keep = true;
                    break;
                default: break;
            }
        }
        if (keep) {
            out += static_cast<char>(c);
        } else {
            // '%' is not among the kept characters, so the input must be raw text: a space becomes
            // "%20", but an already encoded "%20" becomes "%2520".
            out += '%';
            out += hexDigits[c >> 4];
            out += hexDigits[c & 0xf];
        }
    }
    return out;
}

}  // namespace platform::net
