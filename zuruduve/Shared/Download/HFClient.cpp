/*
 * Supplies the pieces that code talking to the hub puts around a request, and reads what comes
 * back. HFTreeLister's fetch shows the order: test the offline switch, build the request, apply
 * the token for its URL, send it through the shared session; the listing then validates the body
 * as JSON before parsing it and follows the Link header. The state kept here is the offline switch
 * and the session, which lives until the process ends; the token and the base URL are looked up
 * again on every use.
 */
#include "zuruduve/Shared/Download/HFClient.hpp"

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <ctime>

#include "platform/net/Url.hpp"
#include "platform/system/Environment.hpp"
#include "platform/system/Unicode.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"
#include "zuruduve/Shared/Download/ModelRegistry.hpp"

namespace zuruduve {

namespace unicode = platform::system::unicode;

namespace {

// Set on one thread and read on others, so it is atomic; the release store pairs with the acquire
// load in offlineMode.
std::atomic<bool> offlineSwitch{false};

// Invalid UTF-8 sequences replaced by U+FFFD, one per bad byte.
std::string lossyUtf8(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        unsigned char c = static_cast<unsigned char>(in[i]);
        // The lead byte gives the sequence length; 0 marks a byte that cannot start one. A
        // sequence cut off at the end fails the bounds test, so a final E2 82 becomes two U+FFFD,
        // one for each byte.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
        if (len > 1 && i + len <= in.size() && unicode::isValidUtf8(in.substr(i, len))) {
            out.append(in.substr(i, len));
            i += len;
        } else if (len == 1) {
            out += static_cast<char>(c);
            ++i;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Expects text already trimmed and lower-cased, as looksLikeHTML passes it; the prefixes are
// compared exactly.
bool startsLikeMarkup(const std::string& lowered) {
    return startsWith(lowered, "<!doctype html") || startsWith(lowered, "<html") || startsWith(lowered, "<?xml");
}

std::string lowerAscii(std::string s) {
    for (auto& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), read without the C locale's help.
std::optional<std::time_t> parseHttpDate(const std::string& v) {
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // "EEE, dd MMM yyyy HH:mm:ss zzz"
    if (v.size() < 29 || v[3] != ',' || v[4] != ' ' || v[7] != ' ' || v[11] != ' ' || v[16] != ' ' ||
        v[19] != ':' || v[22] != ':' || v[25] != ' ')
        return std::nullopt;
    // The weekday only has to be a known name; it is not compared with the date.
    bool dayOk = false;
    for (auto* d : days) dayOk = dayOk || v.compare(0, 3, d) == 0;
    if (!dayOk) return std::nullopt;
    // Reads exactly n digits and gives -1 for any other character, which the range checks below
    // turn into a refusal.
    auto num = [&](std::size_t at, std::size_t n) -> int {
        int x = 0;
        for (std::size_t i = at; i < at + n; ++i) {
            if (v[i] < '0' || v[i] > '9') return -1;
            x = x * 10 + (v[i] - '0');
        }
        return x;
    };
    int month = -1;
    for (int m = 0; m < 12; ++m)
        if (v.compare(8, 3, months[m]) == 0) month = m;
    std::string zone = v.substr(26);
    if (zone != "GMT" && zone != "UTC" && zone != "UT") return std::nullopt;
    int day = num(5, 2), year = num(12, 4), hh = num(17, 2), mm = num(20, 2), ss = num(23, 2);
    // Second 60 is accepted because a leap second is written that way.
    if (month < 0 || day < 1 || day > 31 || year < 0 || hh < 0 || hh > 23 || mm < 0 || mm > 59 || ss < 0 || ss > 60)
        return std::nullopt;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = month;
    tm.tm_mday = day;
    tm.tm_hour = hh;
    tm.tm_min = mm;
    tm.tm_sec = ss;
    // timegm reads the fields as UTC; mktime would shift the result by the machine's time zone.
    return timegm(&tm);
}

}  // namespace

platform::net::HttpSession& HFClient::session() {
    // A function-local static is initialised once even when several threads arrive together, and
    // the lambda lets the proxies be set before the session is built from the configuration.
    static platform::net::HttpSession shared([] {
        auto config = platform::net::SessionConfiguration::defaultConfiguration();
        if (auto proxies = ModelRegistry::configureProxySettings()) config.proxies = *proxies;
        return config;
    }());
    return shared;
}

bool HFClient::offlineMode() { return offlineSwitch.load(std::memory_order_acquire); }
void HFClient::setOfflineMode(bool on) { offlineSwitch.store(on, std::memory_order_release); }

std::optional<std::string> HFClient::huggingFaceToken() {
    // The first variable that is set ends the search, even when empty: an empty HF_TOKEN hides a
    // filled HUGGING_FACE_HUB_TOKEN, and applyAuthorization then sends no token.
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"})
        if (auto v = platform::system::environmentValue(name)) return v;
    return std::nullopt;
}

// Refuses when either URL fails to parse. Comparing effective ports makes an explicit :443 on an
// https URL equal to none at all. Any scheme other than https or loopback http is refused.
bool HFClient::tokenAllowedFor(const std::string& url) {
    auto target = platform::net::Url::parse(url);
    auto hub = platform::net::Url::parse(ModelRegistry::baseURL());
    if (!target || !hub) return false;
    if (target->host != hub->host || target->effectivePort() != hub->effectivePort()) return false;
    if (target->scheme == "https") return true;
    return target->scheme == "http" && target->isLoopback();
}

void HFClient::applyAuthorization(platform::net::HttpRequest& request) {
    auto token = huggingFaceToken();
    if (token && !token->empty() && tokenAllowedFor(request.url)) {
        request.setHeader("Authorization", "Bearer " + *token);
    } else {
        // Removing the field keeps a header set earlier on the same request from travelling to a
        // host that may not receive it.
        request.headers.remove("Authorization");
    }
}

std::optional<std::string> HFClient::nextPageURL(const platform::net::HttpResponse& response) {
    auto header = response.header("Link");
    if (!header) return std::nullopt;
    const std::string& h = *header;
    std::size_t pos = 0;
    while (pos < h.size()) {
        std::size_t lt = h.find('<', pos);
        if (lt == std::string::npos) return std::nullopt;
        std::size_t gt = h.find('>', lt + 1);
        if (gt == std::string::npos) return std::nullopt;
        std::string candidate = h.substr(lt + 1, gt - lt - 1);
        // The search starts after '>', so a comma inside the URL does not split the link. Only the
        // parameters are lower-cased; the URL keeps its case, on which a cursor may depend.
        std::size_t comma = h.find(',', gt + 1);
        std::string params = lowerAscii(h.substr(gt + 1, comma == std::string::npos ? std::string::npos : comma - gt - 1));
        std::size_t rel = params.find("rel=");
        if (rel != std::string::npos) {
            std::string value = params.substr(rel + 4);
            value = value.substr(0, value.find(';'));
            value = unicode::trimWhitespace(value);
            std::size_t b = 0, e = value.size();
            while (b < e && value[b] == '"') ++b;
            while (e > b && value[e - 1] == '"') --e;
            value = value.substr(b, e - b);
            std::size_t i = 0;
            // One rel may hold several names separated by spaces, such as "last next", so each
            // word is compared by itself. For the last word sp is the value's size, and i then
            // passes the end.
            while (i <= value.size()) {
                std::size_t sp = value.find(' ', i);
                if (sp == std::string::npos) sp = value.size();
                if (value.substr(i, sp - i) == "next") {
                    if (platform::net::Url::parse(candidate)) return candidate;
                    return std::nullopt;
                }
                i = sp + 1;
            }
        }
        if (comma == std::string::npos) return std::nullopt;
        pos = comma + 1;
    }
    return std::nullopt;
}

bool HFClient::looksLikeHTML(std::string_view body) {
    std::string_view head = body.substr(0, 512);
    // The cut at 512 bytes can split a character and make valid text invalid, so such a head is
    // repaired instead of being rejected.
    std::string text = unicode::isValidUtf8(head) ? std::string(head) : lossyUtf8(head);
    return startsLikeMarkup(unicode::trimWhitespaceAndNewlines(unicode::toLower(text)));
}

void HFClient::validateJSONResponse(std::string_view body, const std::string& path) {
    std::string_view head = body.substr(0, 512);
    if (unicode::isValidUtf8(head)) {
        std::string trimmed = unicode::trimWhitespaceAndNewlines(head);
        // No JSON text begins with '<', so a valid head that does is refused even when it is not
        // one of the known markup openings. An empty body passes here and is left to the parser.
        if (startsWith(trimmed, "<") || looksLikeHTML(body)) {
            std::string snippet;
            std::size_t n = 0;
            // Counting graphemes rather than bytes keeps the 100-unit snippet from ending inside a
            // character.
            for (const auto& g : unicode::graphemes(trimmed)) {
                if (n++ == 100) break;
                snippet += g;
            }
            throw DownloadError::htmlErrorResponse(path, snippet);
        }
        return;
    }
    if (looksLikeHTML(body)) throw DownloadError::htmlErrorResponse(path, "");
}

std::optional<double> HFClient::retryAfter(const platform::net::HttpResponse& response) {
    return retryAfter(response, std::chrono::system_clock::now());
}

std::optional<double> HFClient::retryAfter(const platform::net::HttpResponse& response,
                                           std::chrono::system_clock::time_point now) {
    auto header = response.header("Retry-After");
    if (!header) return std::nullopt;
    const std::string& v = *header;
    // strtod skips leading white space, so such a value is kept away from it.
    if (!v.empty() && !std::isspace(static_cast<unsigned char>(v.front()))) {
        errno = 0;
        char* end = nullptr;
        double d = std::strtod(v.c_str(), &end);
        // The whole value must be consumed: "120" gives 120.0, while "12abc" goes on to the date
        // parser and yields nothing.
        if (end == v.c_str() + v.size() && end != v.c_str()) {
            if (std::isnan(d) || d < 0) return 0.0;
            return d;
        }
    }
    auto when = parseHttpDate(v);
    if (!when) return std::nullopt;
    // A date 30 seconds after now gives 30.0; one already past gives 0.0, not a negative wait.
    double seconds = std::chrono::duration<double>(std::chrono::system_clock::from_time_t(*when) - now).count();
    return seconds > 0 ? seconds : 0.0;
}

}  // namespace zuruduve
