#pragma once
// The byte-level BPE core shared by the Chatterbox Nano and NeuTTS
// tokenizers: a regular-expression pre-split, the GPT-2 byte-to-character
// table, one leftmost lowest-rank merge per pass, and a vocabulary lookup
// that drops symbols it does not hold.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/system/KeyedHash.hpp"
#include "platform/system/Unicode.hpp"

namespace zuruduve {

class ByteLevelBpe {
public:
    using Map = platform::system::KeyedStringMap<std::int64_t>;

    ByteLevelBpe(Map vocab, Map mergeRank, std::unique_ptr<platform::system::unicode::Regex> splitRegex);

    // Appends the ids of `text`; a match that hits the regex's limits throws
    // platform::system::unicode::RegexLimitExceeded.
    void encode(std::string_view text, std::vector<std::int64_t>& out) const;

    // The 256 one-character strings of the GPT-2 table, by byte value.
    static const std::array<std::string, 256>& byteChars();
    // One symbol per UTF-8 byte of `piece`.
    static std::vector<std::string> mapBytes(std::string_view piece);
    // Merges the symbols in place until no adjacent pair has a rank.
    void bpe(std::vector<std::string>& symbols) const;

    const Map& vocab() const noexcept { return vocab_; }
    const Map& mergeRank() const noexcept { return mergeRank_; }

private:
    Map vocab_;
    Map mergeRank_;
    std::unique_ptr<platform::system::unicode::Regex> splitRegex_;
};

}  // namespace zuruduve
