#pragma once
// The French phonemiser of Kokoro's French voices: phoneme classes and stress
// placement, the mapping of plain IPA into Kokoro notation, word
// pronunciation from the built-in citation forms and the lexicon, liaison,
// and the text phonemiser with phrases, elision and hyphenated compounds.
// French has no letter-to-sound rules: a word no source knows is left out.
// Pure functions over immutable tables; callable from any thread.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zuruduve/TTS/RaveziVud/RaveziVudLexicon.hpp"

namespace zuruduve {

class FrenchPhonology {
public:
    enum class Stress { primary, secondary, none };

    struct Pronunciation {
        enum class Kind { lexicon, ipa };
        Kind kind = Kind::ipa;
        std::string phonemes;
        bool hAspire = false;  // lexicon answers only
        static Pronunciation fromLexicon(std::string phonemes, bool hAspire) {
            return {Kind::lexicon, std::move(phonemes), hAspire};
        }
        static Pronunciation fromIpa(std::string phonemes) { return {Kind::ipa, std::move(phonemes), false}; }
        bool operator==(const Pronunciation&) const = default;
    };
    using Lookup = std::function<std::optional<Pronunciation>(const std::string& word)>;
    using IsLexiconEntry = std::function<bool(const std::string& form)>;

    struct Token {
        std::string text;
        bool isWord = false;
        bool spaceBefore = false;
        bool operator==(const Token&) const = default;
    };
    struct WordResult {
        std::string phonemes;
        bool hAspire = false;
    };

    // Phoneme classes, stress and mapping.
    static int lastVowelIndex(const std::vector<char32_t>& scalars);
    static std::string addStress(std::string_view phonemes, Stress stress);
    static std::string stripStress(std::string_view phonemes);
    static std::string mapToEspeak(std::string_view ipa, std::string_view word);
    static std::vector<std::string> allMatches(std::string_view text, std::string_view pattern);

    // Word pronunciation.
    static std::optional<Pronunciation> lookup(const std::string& word, const RaveziVudLexicon& lexicon);
    static WordResult wordPhonemes(const std::string& word, Stress stress, const Lookup& lookup);
    static bool isSpelledAcronym(std::string_view text);
    static std::string spell(std::string_view word);

    // Liaison.
    static bool startsWithVowel(std::string_view phonemes);
    static std::string applyLiaison(std::string_view word, std::string_view phonemes);

    // Text.
    static std::vector<Token> tokenize(std::string_view text);
    // (tokens consumed, the phrase's phonemes)
    static std::optional<std::pair<std::size_t, std::string>> matchPhrase(const std::vector<Token>& tokens,
                                                                          std::size_t at);
    static std::string phonemize(std::string_view text, const IsLexiconEntry& isLexiconEntry, const Lookup& lookup);
};

}  // namespace zuruduve
