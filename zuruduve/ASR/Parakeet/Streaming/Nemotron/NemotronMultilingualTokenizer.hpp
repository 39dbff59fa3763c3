#pragma once
// Token ids of the multilingual Nemotron model to display text. The model
// emits language-tag tokens ("<de>", "<ja>", ...) beside its word pieces:
// they never reach the text, and the first one that has a piece names the
// detected language. Immutable after construction; any number of threads
// may share one instance.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "zuruduve/ASR/Parakeet/Streaming/Tokenizer.hpp"

namespace zuruduve {

struct NemotronMultilingualDecoded {
    std::string text;
    std::optional<std::string> detectedLanguage;
    bool operator==(const NemotronMultilingualDecoded&) const = default;
};

class NemotronMultilingualTokenizer {
public:
    // Reads the vocabulary file with Tokenizer; its errors pass on unchanged.
    NemotronMultilingualTokenizer(const std::filesystem::path& vocabPath, std::set<std::int64_t> langTagTokenIds);
    NemotronMultilingualTokenizer(Tokenizer base, std::set<std::int64_t> langTagTokenIds);

    // Pieces of the non-tag ids joined (ids without a piece skipped), "▁" as
    // a space, spaces and tabs trimmed at both ends, runs of spaces made one.
    NemotronMultilingualDecoded decode(std::span<const std::int64_t> ids) const;
    // The piece exactly as stored; nothing for an id without one.
    std::optional<std::string> rawToken(std::int64_t id) const { return base_.rawToken(id); }
    // The tag id whose piece is "<" + language + ">" (case kept). Of several
    // ids with that piece the lowest wins.
    std::optional<std::int64_t> langTagTokenId(std::string_view language) const;
    // "<fr>" -> "fr", "<>" -> ""; anything else unchanged.
    static std::string stripAngleBrackets(std::string_view piece);

    const Tokenizer& base() const noexcept { return base_; }
    const std::set<std::int64_t>& langTagTokenIds() const noexcept { return langTagTokenIds_; }

private:
    Tokenizer base_;
    std::set<std::int64_t> langTagTokenIds_;
};

}  // namespace zuruduve
