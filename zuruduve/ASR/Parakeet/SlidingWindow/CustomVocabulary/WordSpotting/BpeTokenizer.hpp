#pragma once
// Byte-pair encoding of short texts (a term, a word) into the CTC model's
// token ids, from the vocabulary and merge list of its tokenizer.json. The
// normalisation is fixed: lower-case, NFKC, spaces become "▁".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/system/Error.hpp"
#include "platform/system/KeyedHash.hpp"

namespace zuruduve {

class BpeTokenizer {
public:
    class Error : public zuruduve::Error {
    public:
        enum class Kind { fileNotFound, invalidJSON, missingField, unsupportedTokenizerType };
        static Error fileNotFound(const std::filesystem::path& file);
        static Error invalidJSON(std::string detail);
        static Error missingField(std::string path);
        static Error unsupportedTokenizerType(std::string type);

        Kind kind() const { return kind_; }
        // The file for fileNotFound, the detail, field path or type otherwise.
        const std::string& payload() const { return payload_; }
        bool operator==(const Error& other) const { return kind_ == other.kind_ && payload_ == other.payload_; }

    private:
        Error(Kind kind, std::string payload, std::string message);
        Kind kind_;
        std::string payload_;
    };

    // Reads <folder>/tokenizer.json. Read and JSON syntax failures are thrown
    // as zuruduve::Error; structural faults as BpeTokenizer::Error.
    static std::shared_ptr<const BpeTokenizer> load(const std::filesystem::path& folder);

    // `addSpecialTokens` has no effect: no begin or end token is ever added.
    std::vector<int> encode(std::string_view text, bool addSpecialTokens, bool prependWordBoundary) const;

    BpeTokenizer(const BpeTokenizer&) = delete;
    BpeTokenizer& operator=(const BpeTokenizer&) = delete;

private:
    BpeTokenizer() = default;

    struct Merge {
        int rank;
        int result;  // piece index of the merged symbol
    };

    using StringMap = platform::system::KeyedStringMap<int>;

    int internPiece(const std::string& piece);
    int lookupId(std::string_view symbol) const;
    static std::uint64_t pairKey(int left, int right) {
        return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(left)) << 32) |
               static_cast<std::uint32_t>(right);
    }

    // Lookup maps are keyed by NFC text so that canonically equivalent
    // pieces are one piece.
    StringMap vocab_;
    StringMap addedTokens_;
    std::vector<std::pair<std::string, std::string>> merges_;
    // Every piece that takes part in a merge, by index; the pair-rank map is
    // keyed by the two indices, and each piece's final id is resolved once.
    StringMap pieceIndices_;
    std::vector<std::string> pieces_;
    std::vector<int> pieceIds_;
    std::unordered_map<std::uint64_t, Merge, platform::system::KeyedHash> mergeRanks_;
};

}  // namespace zuruduve
