#pragma once
// Tokenizer files of the byte-level BPE tokenizers (Chatterbox Nano's
// vocab.json / merges.txt / added_tokens.json, NeuTTS's tokenizer.json),
// written from plain text: symbols and merge halves are given as text and
// mapped through the GPT-2 byte table (" a" becomes "\u0120a").
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct ByteLevelBpeFiles {
    std::vector<std::pair<std::string, std::int64_t>> vocab;  // plain text -> id
    std::vector<std::pair<std::string, std::string>> merges;  // plain halves, rank order
    std::vector<std::pair<std::string, std::int64_t>> added;  // content (as is) -> id

    // The byte-level symbol of a plain text.
    static std::string symbol(const std::string& text);

    std::string vocabJson() const;
    // `header` becomes a first "#" line when given.
    std::string mergesTxt(const std::optional<std::string>& header = "#version: 0.2") const;
    std::string addedTokensJson() const;
    // `preTokenizer` is JSON text placed as "pre_tokenizer" when given.
    std::string tokenizerJson(const std::optional<std::string>& preTokenizer = std::nullopt,
                              bool mergesAsPairs = false) const;
};

}  // namespace testsupport
