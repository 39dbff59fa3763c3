#pragma once
// The multilingual Chatterbox tokenizer: lower-cased, compatibility-
// decomposed text split into Unicode scalars and merged by ranked pairs,
// opened by a language tag such as "[fr]", with every blank as "[SPACE]".
// Symbols missing from the vocabulary map to one fallback id.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/system/KeyedHash.hpp"
#include "platform/system/Unicode.hpp"
#include "zuruduve/TTS/Shared/AddedTokenMatcher.hpp"
#include "zuruduve/TTS/Shared/TokenizerText.hpp"

namespace zuruduve {

class ChatterboxTokenizer {
public:
    // Throws the file's read error, the JSON parser's error, or
    // ChatterboxError::malformedAsset for a file of the wrong shape.
    explicit ChatterboxTokenizer(const std::filesystem::path& tokenizerJsonURL);

    // The ids of one text in one language, without start or stop ids.
    std::vector<std::int64_t> encode(const std::string& text, const std::string& languageId) const;
    // The punctuation clean-up applied to raw text before encode.
    static std::string puncNorm(const std::string& text);
    // Every id the tokenizer can produce must be a row of a table with
    // `embeddingRows` rows; otherwise ChatterboxError::malformedAsset.
    void validate(std::int64_t embeddingRows) const;

    std::int64_t unkId() const noexcept { return unkId_; }
    const platform::system::KeyedStringMap<std::int64_t>& vocab() const noexcept { return vocab_; }

private:
    void bpe(const std::string& piece, std::vector<std::int64_t>& out) const;

    platform::system::KeyedStringMap<std::int64_t> vocab_;
    std::vector<TokenizerText::AddedToken> addedTokens_;  // longest content first
    AddedTokenMatcher addedTokenMatcher_;
    platform::system::KeyedStringMap<std::int64_t> mergeRank_;
    std::int64_t unkId_ = 1;
    std::unique_ptr<platform::system::unicode::Regex> splitRegex_;
};

}  // namespace zuruduve
