/*
 * Reads numbers and switches from text and environment variables. The environment readers fetch a
 * value and pass it to the matching parser, so an unset variable and a malformed one both come
 * back as none.
 */
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualSettings.hpp"

#include <charconv>
#include <cmath>

#include "platform/system/Environment.hpp"

namespace zuruduve::NemotronMultilingualSettings {

namespace {

// The text without one leading "+" (from_chars takes "-" but not "+").
std::string_view unsigned_(std::string_view text) {
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        // Without this, "+-5" would lose its plus and parse as -5.
        if (!text.empty() && text.front() == '-') return {};
    }
    return text;
}

}  // namespace

std::optional<double> parseNumber(std::string_view text) {
    text = unsigned_(text);
    if (text.empty()) return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // "12ms" stops at the "m", short of the end, and fails; "inf" is read by from_chars but fails
    // the finite check.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

std::optional<long long> parseInteger(std::string_view text) {
    text = unsigned_(text);
    if (text.empty()) return std::nullopt;
    long long value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A value beyond long long sets ec and gives none, not a clamped number.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<double> environmentNumber(const char* name) {
    const auto value = platform::system::environmentValue(name);
    return value ? parseNumber(*value) : std::nullopt;
}

std::optional<long long> environmentInteger(const char* name) {
    const auto value = platform::system::environmentValue(name);
    return value ? parseInteger(*value) : std::nullopt;
}

std::optional<bool> environmentSaysNo(const char* name) {
    auto value = platform::system::environmentValue(name);
    if (!value) return std::nullopt;
    // Maps ASCII letters only, independent of the locale.
    for (char& c : *value) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // "NO" gives true; an empty or unknown value gives false, not none.
    return *value == "0" || *value == "false" || *value == "no";
}

}  // namespace zuruduve::NemotronMultilingualSettings
