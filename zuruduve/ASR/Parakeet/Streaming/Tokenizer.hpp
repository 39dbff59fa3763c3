#pragma once
// Turns the token ids of the streaming recognisers back into text, from a
// vocabulary file: one JSON object mapping decimal id text to its piece,
// where "▁" (U+2581) starts a word. Immutable after construction and safe to
// share between threads.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/system/KeyedHash.hpp"

namespace zuruduve {

class Tokenizer {
public:
    // Reads and parses the file. A read failure throws
    // std::filesystem::filesystem_error, text that is not JSON the parser's
    // error, and a document whose top level is not an object of strings
    // ASRError::processingFailed naming the file. Keys that are not a base-10
    // 64-bit integer (optional sign, digits only) stay in vocab() but get no
    // id; of several keys with one value the last in file order wins.
    explicit Tokenizer(const std::filesystem::path& vocabPath);
    // The same over a document already in memory; `source` names it in errors.
    static Tokenizer fromJson(std::string_view json, const std::string& source);

    // Pieces of the known ids joined, "▁" as a space, spaces and tabs (not
    // line breaks) trimmed from both ends. Unknown ids are skipped.
    std::string decode(std::span<const int> ids) const;
    std::string decode(std::span<const std::int64_t> ids) const;
    // The piece as stored, or nothing for an unknown id.
    std::optional<std::string> piece(std::int64_t id) const;
    std::optional<std::string> rawToken(std::int64_t id) const { return piece(id); }
    // The piece as stored, or null for an unknown id (no copy).
    const std::string* pieceOrNull(std::int64_t id) const;

    const std::map<std::string, std::string>& vocab() const noexcept { return vocab_; }
    const std::unordered_map<std::int64_t, std::string, platform::system::KeyedHash>& vocabulary() const noexcept {
        return idToToken_;
    }

    // The key grammar: an optional "+" or "-", then one or more digits, within 64 bits.
    static std::optional<std::int64_t> parseKey(std::string_view key);

private:
    Tokenizer() = default;
    template <class Id>
    std::string decodeIds(std::span<const Id> ids) const;

    std::map<std::string, std::string> vocab_;
    std::unordered_map<std::int64_t, std::string, platform::system::KeyedHash> idToToken_;
};

}  // namespace zuruduve
