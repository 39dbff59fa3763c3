/*
 * Reads environment variables afresh on each call and converts them strictly, so a value either
 * parses as a whole or counts as absent.
 */
#include "platform/system/Environment.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace platform::system {

std::optional<std::string> environmentValue(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

bool environmentIsSet(const char* name) { return std::getenv(name) != nullptr; }

std::optional<long long> environmentInteger(const char* name) {
    auto v = environmentValue(name);
    // An empty string has to be refused here: strtoll would consume nothing, return 0 and still
    // pass the end check.
    if (!v || v->empty()) return std::nullopt;
    // strtoll sets errno on overflow but does not clear it on success, so an older error would
    // otherwise be mistaken for this one.
    errno = 0;
    char* end = nullptr;
    long long n = std::strtoll(v->c_str(), &end, 10);
    if (errno != 0 || end != v->c_str() + v->size()) return std::nullopt;
    return n;
}

std::optional<double> environmentDouble(const char* name) {
    auto v = environmentValue(name);
    if (!v || v->empty()) return std::nullopt;
    errno = 0;
    char* end = nullptr;
    double d = std::strtod(v->c_str(), &end);
    // strtod accepts "inf" and "nan", which the finite check turns away.
    if (errno != 0 || end != v->c_str() + v->size() || !std::isfinite(d)) return std::nullopt;
    return d;
}

std::optional<bool> environmentBool(const char* name) {
    auto v = environmentValue(name);
    if (!v) return std::nullopt;
    std::string s = *v;
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (s == "1" || s == "true" || s == "yes" || s == "on") return true;
    if (s == "0" || s == "false" || s == "no" || s == "off") return false;
    return std::nullopt;
}

}  // namespace platform::system
