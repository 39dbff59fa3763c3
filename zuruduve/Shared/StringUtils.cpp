/*
 * Compares strings by edit distance and converts between decimal text and integers. Plain ASCII
 * goes to the distance table byte by byte; other text is first split into normalised characters,
 * which is slower but counts what a reader sees. Parsing reports bad input as an empty result,
 * never as a partial number.
 */
#include "zuruduve/Shared/StringUtils.hpp"

#include <charconv>
#include <limits>
#include <string>

#include "platform/system/Unicode.hpp"

namespace zuruduve::StringUtils {

namespace {

// ASCII without CR: every byte is a character of its own and its own normal
// form (CR LF would be one character).
bool isPlainAscii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80 || c == '\r') return false;
    return true;
}

// Splits first and normalises each cluster after, so that equal characters become equal byte
// strings for the table's comparison.
std::vector<std::string> normalisedCharacters(std::string_view s) {
    std::vector<std::string> chars = platform::system::unicode::graphemes(s);
    for (auto& c : chars) c = platform::system::unicode::nfc(c);
    return chars;
}

}  // namespace

int levenshteinDistance(std::string_view a, std::string_view b) {
    // Both sides must qualify, since bytes and characters cannot be mixed. "cafe" against "café"
    // takes the slow path and gives 1; by bytes it would be 2.
    if (isPlainAscii(a) && isPlainAscii(b))
        return detail::editDistance(a, b);
    return levenshteinDistance(normalisedCharacters(a), normalisedCharacters(b));
}

std::optional<std::int64_t> parseDecimalInteger(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // Catches a lone sign as well as empty text.
    if (s.empty()) return std::nullopt;
    for (char c : s)
        if (c < '0' || c > '9') return std::nullopt;
    // Unsigned, because the magnitude of the smallest int64 is one more than the largest int64.
    std::uint64_t magnitude = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
    // Digits too long for 64 unsigned bits are reported through ec.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    constexpr auto maxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (negative) {
        if (magnitude > maxPositive + 1) return std::nullopt;
        // The minimum is returned directly: its magnitude does not fit in int64, so it cannot be
        // cast and then negated.
        return magnitude == maxPositive + 1 ? std::numeric_limits<std::int64_t>::min()
                                            : -static_cast<std::int64_t>(magnitude);
    }
    if (magnitude > maxPositive) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

std::optional<int> parseDecimalInt(std::string_view text) {
    const auto v = parseDecimalInteger(text);
    // Checked before narrowing, so 2147483648 yields nothing where int has 32 bits.
    if (!v || *v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max()) return std::nullopt;
    return static_cast<int>(*v);
}

std::string formatIntegerList(const std::vector<std::int64_t>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i) out += ", ";
        out += std::to_string(values[i]);
    }
    return out + "]";
}

}  // namespace zuruduve::StringUtils
