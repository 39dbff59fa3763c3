/*
 * Loads a vocabulary into two maps and uses them to turn token ids into text. The path constructor
 * reads the file and hands it to fromJson, which keeps each member under its text key and, where
 * parseKey accepts the key, also under its number. Both decode overloads go through decodeIds,
 * which looks up pieces by number, joins them and only then handles word markers.
 */
#include "zuruduve/ASR/Parakeet/Streaming/Tokenizer.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include "platform/system/JsonReader.hpp"
#include "platform/system/Unicode.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"

namespace zuruduve {

namespace {

constexpr std::string_view kWordMarker = "\xE2\x96\x81";  // U+2581

std::string readWholeFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // ENOENT stands in when opening failed without errno being set, so that the exception does
        // not carry a zero, meaning success, as its code.
        const int err = errno != 0 ? errno : ENOENT;
        throw std::filesystem::filesystem_error("cannot read vocabulary", path, std::error_code(err, std::generic_category()));
    }
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (in.bad()) throw std::filesystem::filesystem_error("cannot read vocabulary", path, std::make_error_code(std::errc::io_error));
    return std::move(bytes).str();
}

}  // namespace

Tokenizer::Tokenizer(const std::filesystem::path& vocabPath) : Tokenizer(fromJson(readWholeFile(vocabPath), vocabPath.string())) {}

Tokenizer Tokenizer::fromJson(std::string_view json, const std::string& source) {
    // In file order, so that "the last of several keys with one value" follows the file.
    const auto members = platform::system::JsonReader::parseObjectMembers(json);
    if (!members)
        throw ASRError::processingFailed("vocabulary " + source + " is not a JSON object of strings");
    Tokenizer t;
    for (const auto& [key, value] : *members) {
        if (!value.is_string())
            throw ASRError::processingFailed("vocabulary " + source + " is not a JSON object of strings (key " + key + ")");
        const auto& piece = value.get_ref<const std::string&>();
        t.vocab_[key] = piece;
        // "7", "+7" and "07" are three entries in vocab_ but one id here; assignment lets the
        // later one replace the earlier.
        if (const auto id = parseKey(key)) t.idToToken_[*id] = piece;
    }
    return t;
}

std::optional<std::int64_t> Tokenizer::parseKey(std::string_view key) {
    std::size_t i = 0;
    bool negative = false;
    if (!key.empty() && (key[0] == '+' || key[0] == '-')) {
        negative = key[0] == '-';
        i = 1;
    }
    // Rejects the empty string and a lone sign, which would otherwise come out as 0.
    if (i >= key.size()) return std::nullopt;
    // Accumulate as a negative number so that the minimum value fits.
    std::int64_t value = 0;
    constexpr std::int64_t lowest = std::numeric_limits<std::int64_t>::min();
    for (; i < key.size(); ++i) {
        const char c = key[i];
        if (c < '0' || c > '9') return std::nullopt;
        const int digit = c - '0';
        // Tests value * 10 - digit against the minimum without computing it. Division rounds
        // towards zero, which for these negative numbers is the exact bound: at value
        // -922337203685477580 a digit 8 passes and reaches the minimum, a digit 9 is refused.
        if (value < (lowest + digit) / 10) return std::nullopt;
        value = value * 10 - digit;
    }
    if (negative) return value;
    // The minimum has no positive counterpart, so "9223372036854775808" is refused while the same
    // digits after "-" are accepted.
    if (value == lowest) return std::nullopt;
    return -value;
}

// The pointer leads into idToToken_ and is valid only as long as this Tokenizer exists.
const std::string* Tokenizer::pieceOrNull(std::int64_t id) const {
    const auto it = idToToken_.find(id);
    return it == idToToken_.end() ? nullptr : &it->second;
}

std::optional<std::string> Tokenizer::piece(std::int64_t id) const {
    if (const auto* p = pieceOrNull(id)) return *p;
    return std::nullopt;
}

// Pieces "▁he", "llo", "▁you" join to "▁hello▁you", become " hello you" and are trimmed to "hello
// you". Replacing after joining also catches a marker whose bytes are spread over neighbouring
// pieces.
template <class Id>
std::string Tokenizer::decodeIds(std::span<const Id> ids) const {
    std::string joined;
    for (const Id id : ids)
        if (const auto* p = pieceOrNull(static_cast<std::int64_t>(id))) joined += *p;
    std::string spaced;
    spaced.reserve(joined.size());
    for (std::size_t i = 0; i < joined.size();) {
        if (joined.compare(i, kWordMarker.size(), kWordMarker) == 0) {
            spaced += ' ';
            i += kWordMarker.size();
        } else {
            spaced += joined[i++];
        }
    }
    return platform::system::unicode::trimWhitespace(spaced);
}

std::string Tokenizer::decode(std::span<const int> ids) const { return decodeIds(ids); }
std::string Tokenizer::decode(std::span<const std::int64_t> ids) const { return decodeIds(ids); }

}  // namespace zuruduve
