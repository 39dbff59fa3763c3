#pragma once
// English text to the IPA string of StyleTTS2 and Inflect: normalised text,
// split into words and punctuation; each word from the pronunciation lexicon
// (case-sensitive map, then lower-case map), spelled by letter names, or
// from the shared G2P model; the lexicon's diphthong shorthand expanded.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/TTS/G2P/LexiconAssetCache.hpp"

namespace zuruduve {

class StyleTTS2Phonemizer {
public:
    // Empty maps are valid: every word then goes to the G2P model.
    StyleTTS2Phonemizer(PhonemeLexicon wordToPhonemes, PhonemeLexicon caseSensitiveWordToPhonemes);

    // Throws StyleTTS2Error::phonemizationFailed when the text has words and
    // none of them resolved; blank text gives "".
    std::string phonemize(std::string_view text) const;
    // The symbol-table ids of phonemize(text), pad first.
    std::vector<std::int32_t> encode(std::string_view text) const;

    static std::string expandMisakiShorthand(std::string_view text);

private:
    static std::vector<std::string> splitWords(std::string_view text);
    static std::string normalizeKey(std::string_view word);
    const std::vector<std::string>* lookupLexicon(const std::string& word) const;
    bool spellAsLetterNames(const std::string& word, std::string& spelled) const;

    AppLogger logger_;
    // Keyed by the NFC form of each word.
    PhonemeLexicon wordToPhonemes_;
    PhonemeLexicon caseSensitiveWordToPhonemes_;
};

}  // namespace zuruduve
