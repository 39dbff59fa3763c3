/*
 * Reads a token table from disk and turns phonemes into the ids it lists. The constructor reads
 * the whole file and hands its text to parse, which either returns a complete table with a pad id
 * or throws, so no half-filled table reaches a caller. Both tokenIds overloads then only read the
 * map: ids keep the input order, and the result is shorter than the input when symbols are not
 * listed.
 */
#include "zuruduve/TTS/LuxTts/LuxTtsTokenizer.hpp"

#include <charconv>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/system/Unicode.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsError.hpp"

namespace zuruduve {

namespace {

const AppLogger& tokenizerLogger() {
    static const AppLogger l("LuxTtsTokenizer");
    return l;
}

// A decimal integer that fits a signed 32-bit id, nothing else.
bool parseId(std::string_view text, std::int32_t& out) {
    if (text.empty()) return false;
    const char* first = text.data();
    const char* last = text.data() + text.size();
    // std::from_chars takes a leading minus but no plus, so the plus is stepped over by hand: "+5"
    // gives 5, while a bare "+" leaves nothing and is refused below.
    if (*first == '+') ++first;
    if (first == last) return false;
    const auto [ptr, ec] = std::from_chars(first, last, out);
    // The number must fill the whole text: "12x" stops before the x and fails, as does "7"
    // followed by a carriage return, and 3000000000 overflows into an error code.
    return ec == std::errc() && ptr == last;
}

}  // namespace

LuxTtsTokenizer::LuxTtsTokenizer(const std::filesystem::path& tokensFileURL) {
    std::ifstream in(tokensFileURL, std::ios::binary);
    std::ostringstream buffer;
    if (in) buffer << in.rdbuf();
    // An empty file sets the fail state on buffer, not on in, so it gets past this check and parse
    // rejects it for having no pad token.
    if (!in || in.bad()) {
        std::error_code ec;
        const std::string reason = std::filesystem::exists(tokensFileURL, ec) ? "The file couldn't be read."
                                                                               : "The file doesn't exist.";
        throw LuxTtsError::tokenizerFailed("cannot read " + tokensFileURL.string() + ": " + reason);
    }
    *this = parse(buffer.str());
}

LuxTtsTokenizer LuxTtsTokenizer::parse(const std::string& text) {
    LuxTtsTokenizer out;
    std::size_t start = 0;
    // With <=, text ending in a newline gives one last empty line, which is skipped; start then
    // becomes size + 1 and the loop ends.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        if (line.empty()) continue;
        const std::size_t tab = line.find('\t');
        // The first tab splits the line, so a second tab lands in the id part and makes parseId
        // fail.
        std::int32_t id = 0;
        if (tab == std::string::npos || !parseId(std::string_view(line).substr(tab + 1), id))
            throw LuxTtsError::tokenizerFailed("malformed tokens.txt line: " + line);
        std::string token = line.substr(0, tab);
        if (out.tokenToId_.count(token)) throw LuxTtsError::tokenizerFailed("duplicate token: " + token);
        out.tokenToId_.emplace(std::move(token), id);
    }
    const auto pad = out.tokenToId_.find("_");
    if (pad == out.tokenToId_.end()) throw LuxTtsError::tokenizerFailed("tokens.txt has no pad token '_'");
    out.padId_ = pad->second;
    return out;
}

std::vector<std::int32_t> LuxTtsTokenizer::tokenIds(const std::string& phonemes) const {
    std::vector<std::int32_t> ids;
    // A set names each skipped symbol once, in byte order, however often it occurs in the input.
    std::set<std::string> skipped;
    for (char32_t scalar : platform::system::unicode::scalars(phonemes)) {
        std::string token = platform::system::unicode::fromScalars({scalar});
        if (const auto it = tokenToId_.find(token); it != tokenToId_.end())
            ids.push_back(it->second);
        else
            skipped.insert(std::move(token));
    }
    if (!skipped.empty()) {
        std::string list;
        for (const auto& s : skipped) list += (list.empty() ? "" : " ") + s;
        tokenizerLogger().warning("Skipped OOV phoneme tokens: " + list);
    }
    return ids;
}

std::vector<std::int32_t> LuxTtsTokenizer::tokenIds(const std::vector<std::string>& tokens) const {
    std::vector<std::int32_t> ids;
    ids.reserve(tokens.size());
    for (const auto& t : tokens)
        if (const auto it = tokenToId_.find(t); it != tokenToId_.end()) ids.push_back(it->second);
    return ids;
}

}  // namespace zuruduve
