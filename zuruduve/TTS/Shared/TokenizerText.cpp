/*
 * Supplies the helpers around tokenisation: loading a file, reading ids strictly, ordering added
 * tokens and tidying text. The text helpers judge characters by grapheme cluster, while literal
 * replacement works on bytes.
 */
#include "zuruduve/TTS/Shared/TokenizerText.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <system_error>

#include "platform/system/Unicode.hpp"

namespace zuruduve::TokenizerText {

namespace unicode = platform::system::unicode;

std::string readFile(const std::filesystem::path& url) {
    // Binary mode keeps the bytes exact on platforms that translate line endings in text mode.
    std::ifstream in(url, std::ios::binary);
    if (!in)
        throw std::filesystem::filesystem_error("cannot open file", url,
                                                std::make_error_code(std::errc::no_such_file_or_directory));
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::optional<std::int64_t> integerOf(const nlohmann::json& v, bool integralFloats) {
    // Tested first because nlohmann's is_number_integer is also true for unsigned values, and one
    // above the int64 maximum would then be converted instead of refused.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_integer()) return v.get<std::int64_t>();
    // With the option set, 3.0 yields 3 while 3.5 yields nothing; without it both are refused.
    if (integralFloats && v.is_number_float()) {
        const double d = v.get<double>();
        // 2^63 is exact in double; anything at or past it does not fit.
        if (std::isfinite(d) && d == std::trunc(d) && d >= -9.2233720368547758e18 && d < 9.2233720368547758e18)
            return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

void replaceAll(std::string& s, const std::string& from, const std::string& to) {
    // An empty pattern is found at every position without moving forward, so the loop below would
    // not end.
    if (from.empty()) return;
    std::string out;
    out.reserve(s.size());
    std::size_t at = 0;
    // The search resumes behind the match in the source, so inserted text is not scanned again:
    // "aa" to "a" turns "aaaa" into "aa".
    for (std::size_t hit; (hit = s.find(from, at)) != std::string::npos; at = hit + from.size()) {
        out.append(s, at, hit - at);
        out += to;
    }
    out.append(s, at, std::string::npos);
    s = std::move(out);
}

std::vector<AddedToken> sortedAddedTokens(std::vector<std::pair<std::string, std::int64_t>> tokens) {
    std::vector<AddedToken> out;
    out.reserve(tokens.size());
    for (auto& [content, id] : tokens) {
        if (content.empty()) continue;
        // Counted before the content is moved from on the next line.
        const std::size_t n = unicode::graphemeCount(content);
        out.push_back({std::move(content), id, n});
    }
    // Stable sorting matters here: tokens of equal length keep the order in which they were given.
    std::stable_sort(out.begin(), out.end(),
                     [](const AddedToken& a, const AddedToken& b) { return a.characters > b.characters; });
    return out;
}

std::string normalizePunctuation(const std::string& text,
                                 const std::vector<std::pair<std::string, std::string>>& replacements) {
    std::string s = text;
    const auto chars = unicode::graphemes(s);
    // Only the first cluster is rewritten; the rest is appended from its old byte length, since
    // the upper-case form may take a different number of bytes.
    if (!chars.empty()) {
        const auto first = unicode::scalars(chars.front());
        if (!first.empty() && unicode::isLowercase(first.front()))
            s = unicode::toUpper(chars.front()) + s.substr(chars.front().size());
    }
    std::string joined;
    for (const auto& piece : unicode::splitOnWhitespace(s)) joined += (joined.empty() ? "" : " ") + piece;
    s = std::move(joined);
    // Each replacement sees the result of the earlier ones, so the order of the list affects the
    // outcome. They may also leave blanks at the end, hence the trim that follows.
    for (const auto& [from, to] : replacements) replaceAll(s, from, to);
    while (!s.empty() && s.back() == ' ') s.pop_back();
    return s;
}

// Compares the whole last cluster, so a trailing blank hides the ender before it, and empty text
// gives false.
bool endsWithOneOf(const std::string& text, const std::vector<std::string>& enders) {
    const auto chars = unicode::graphemes(text);
    if (chars.empty()) return false;
    return std::find(enders.begin(), enders.end(), chars.back()) != enders.end();
}

}  // namespace zuruduve::TokenizerText
