#pragma once
// Pieces the speech-token tokenizers share around their merge loops: file
// reading, integer ids in JSON, literal replacement, the added-token split
// and the punctuation clean-up before encoding.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace zuruduve::TokenizerText {

// The whole file; a missing or unreadable file throws filesystem_error.
std::string readFile(const std::filesystem::path& url);

// A JSON integer that fits int64; with `integralFloats` also a float
// holding a whole number.
std::optional<std::int64_t> integerOf(const nlohmann::json& value, bool integralFloats = false);

void replaceAll(std::string& s, const std::string& from, const std::string& to);

struct AddedToken {
    std::string content;
    std::int64_t id = 0;
    std::size_t characters = 0;  // grapheme clusters of content
};
// A token list in matching order: empty contents dropped (they would match
// everywhere without advancing), then longest first, keeping the given
// order among equal lengths.
std::vector<AddedToken> sortedAddedTokens(std::vector<std::pair<std::string, std::int64_t>> tokens);

// A piece of text cut at added tokens (AddedTokenMatcher): an added token's
// id, or text between them.
struct Segment {
    bool added = false;
    std::int64_t id = 0;
    std::string text;
};

// The clean-up both Chatterbox tokenizers start with, for a non-empty text:
// a lower-case first character upper-cased, white space collapsed to single
// blanks and trimmed, the replacements applied in order, trailing blanks
// removed.
std::string normalizePunctuation(const std::string& text,
                                 const std::vector<std::pair<std::string, std::string>>& replacements);

// True when the last character of `text` is one of `enders`.
bool endsWithOneOf(const std::string& text, const std::vector<std::string>& enders);

}  // namespace zuruduve::TokenizerText
