#pragma once
// The StyleTTS2 symbol table: phoneme text (IPA, punctuation, spaces) to
// the token ids of the stage models. Characters are extended grapheme
// clusters, compared under canonical equivalence.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zuruduve {

struct StyleTTS2TextCleaner {
    StyleTTS2TextCleaner() = delete;

    static const char* const padSymbol;
    static const char* const punctuation;
    static const char* const letters;
    static const char* const ipaLetters;

    // Every symbol in id order (177 entries).
    static const std::vector<std::string>& symbols();
    // NFC form of each symbol to its id.
    static const std::unordered_map<std::string, std::int32_t>& dictionary();
    static std::size_t vocabularySize();

    // Ids of the characters in the table, in order; others are skipped whole.
    static std::vector<std::int32_t> encode(std::string_view text, bool prependPad);
};

}  // namespace zuruduve
