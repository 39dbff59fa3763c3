#pragma once
// The added tokens of a tokenizer, indexed once at load for cutting text at
// them. At each character the first token in list order (longest first)
// whose content is canonically equal to the next characters wins, as a scan
// of the whole list would find, but the lookup walks a sorted index of the
// contents and stops where no content goes on: the cost per character is
// the length of the longest match, whatever the number of tokens.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "zuruduve/TTS/Shared/TokenizerText.hpp"

namespace zuruduve {

class AddedTokenMatcher {
public:
    AddedTokenMatcher() = default;
    // `tokens` in matching order, as TokenizerText::sortedAddedTokens gives them.
    explicit AddedTokenMatcher(const std::vector<TokenizerText::AddedToken>& tokens);

    // Cuts text at added tokens, scanning by characters. With `onlyAt` a
    // token is tried only where that character stands.
    std::vector<TokenizerText::Segment> split(const std::string& text, const char* onlyAt = nullptr) const;

private:
    struct Entry {
        std::string key;  // the contents' NFD
        // (characters, place in the list) of the tokens with this key: the
        // first of each character count.
        std::vector<std::pair<std::size_t, std::size_t>> tokens;
    };
    // The token that the list would pick at `chars[at]`, or ids_.size().
    std::size_t match(const std::vector<std::string>& folded, std::size_t at) const;

    std::vector<Entry> entries_;  // by key, bytes unsigned
    std::vector<std::int64_t> ids_;
    std::vector<std::size_t> characters_;
};

}  // namespace zuruduve
