#pragma once
// The byte-level BPE tokenizer of Chatterbox Nano, read from the bundle's
// vocab.json, merges.txt and added_tokens.json. Added tokens are cut out
// first (at any position, longest first); the rest runs through the shared
// byte-level core with the GPT-2 split pattern. Control tokens ("<|endoftext|>")
// are never cut out of text: user text cannot inject their ids.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "zuruduve/TTS/Shared/AddedTokenMatcher.hpp"
#include "zuruduve/TTS/Shared/ByteLevelBpe.hpp"
#include "zuruduve/TTS/Shared/TokenizerText.hpp"

namespace zuruduve {

class ChatterboxNanoTokenizer {
public:
    // Read and JSON errors pass through; structural faults throw
    // ChatterboxError::malformedAsset naming the file.
    ChatterboxNanoTokenizer(const std::filesystem::path& vocabURL, const std::filesystem::path& mergesURL,
                            const std::filesystem::path& addedTokensURL);

    std::vector<std::int64_t> encode(const std::string& text) const;
    // Every vocabulary and added-token id must be below `embeddingRows`.
    void validate(std::int64_t embeddingRows) const;
    static std::string puncNorm(const std::string& text);

    static constexpr const char* splitPattern =
        "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+";

    const ByteLevelBpe::Map& vocab() const noexcept { return core_->vocab(); }
    const ByteLevelBpe::Map& mergeRank() const noexcept { return core_->mergeRank(); }
    const std::vector<TokenizerText::AddedToken>& addedTokens() const noexcept { return addedTokens_; }
    // The special-token spelling "<|...|>" marks a control token.
    static bool isControlToken(const std::string& content);

private:
    std::vector<TokenizerText::AddedToken> addedTokens_;  // longest first, no empty contents
    AddedTokenMatcher textTokens_;                        // the added tokens matched from text
    std::unique_ptr<ByteLevelBpe> core_;
};

}  // namespace zuruduve
