#pragma once
// Kokoro's rule-based Spanish front end: letters to phone segments and
// syllables, stress by the written accent or the default rule, allophones
// (β, ð, ɣ, nasal assimilation) within and across words, and the sentence
// line with Spanish punctuation. Words the lexicon knows keep its form.
// Everything is pure; the tables are built once and shared.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zuruduve/TTS/RaveziVud/RaveziVudLexicon.hpp"

namespace zuruduve {

class SpanishG2P {
public:
    enum class SegmentKind { consonant, vowel, glide };
    struct Segment {
        std::string phone;  // empty for a silent medial h
        SegmentKind kind = SegmentKind::consonant;
        bool accented = false;
        bool operator==(const Segment&) const = default;
    };
    struct Syllable {
        std::vector<int> onset, nucleus, coda;  // indexes into the segments
        bool operator==(const Syllable&) const = default;
    };
    enum class Stress { primary, secondary, none };
    struct Token {
        std::string text;
        bool isWord = false;
        bool operator==(const Token&) const = default;
    };

    // The word reduced to the Spanish letters (foreign accents folded away,
    // other characters dropped).
    static std::string foldForeign(std::string_view lowerWord);
    static std::vector<Segment> segment(const std::u32string& letters);
    // None when the word has no vowel or glide; may turn glides into vowels.
    static std::optional<std::vector<Syllable>> syllabify(std::vector<Segment>& segments);

    static std::string phonemizeWord(std::string_view word, Stress stress);
    static int stressedSyllable(std::string_view lowerWord, const std::vector<Segment>& segments,
                                const std::vector<Syllable>& syllables);
    // (glides before the stressed part, the stressed part)
    static std::pair<std::string, std::string> nucleus(const Syllable& syllable, const std::vector<Segment>& segments);

    static std::string phonemize(std::string_view text, const RaveziVudLexicon& lexicon);
    static std::vector<Token> tokenize(std::string_view text);
    static bool isAcronym(std::string_view word);
    static std::string spell(std::string_view word);
    static std::string applyAllophones(std::string_view phonemes, std::optional<char32_t> previous, bool firstPhoneOnly);
};

}  // namespace zuruduve
