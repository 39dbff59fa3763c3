#pragma once
// Japanese text to the Kokoro phoneme string: numbers read in kana, the
// text tokenized over the MeCab dictionary, each word's reading folded to
// hiragana, consecutive words that make up an entry of the word list kept
// together, kana mapped to phonemes with their neighbours in view (small-kana
// digraphs, iteration marks, the long-vowel mark, っ as a glottal stop, ん by
// the following sound), Japanese punctuation mapped, and the words joined
// with spaces under punctuation rules.
//
// Asset requirement: the dictionary's character categories come in the
// order DEFAULT, SPACE, KANJI, SYMBOL, NUMERIC, ALPHA, HIRAGANA, KATAKANA;
// unknown words of category 3 (symbols) are mapped character by character,
// those of category 7 (katakana) are read like dictionary words (6), and
// those of any other category are dropped.
//
// Stateless: static functions over fixed tables built once, on first use.
// A "character" here is an extended grapheme cluster.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/system/KeyedHash.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Japanese/JapaneseTokenizer.hpp"

namespace zuruduve {

class JapaneseCutlet {
public:
    struct Word {
        std::string surface;
        std::string hira;  // the reading in hiragana
        std::int64_t charType = 0;
        bool operator==(const Word&) const = default;
    };

    struct Token {
        std::string surface;  // the word's phonemes
        bool space = false;   // a space follows
        bool operator==(const Token&) const = default;
    };

    // The front end's word list, with the byte length of its longest entry:
    // no longer span of words can match, so no longer span is tried.
    class WordSet {
    public:
        WordSet() = default;
        explicit WordSet(platform::system::KeyedStringSet entries);
        bool contains(std::string_view text) const;
        std::size_t longestEntryBytes() const noexcept { return longest_; }
        std::size_t size() const noexcept { return entries_.size(); }

    private:
        platform::system::KeyedStringSet entries_;
        std::size_t longest_ = 0;
    };

    static std::string phonemize(const std::string& text, const JapaneseTokenizer& tokenizer, const WordSet& words);

    // Half-width katakana and punctuation (U+FF61-U+FF9F) in their NFKC
    // forms, so a kana and its voicing mark become one kana; a full-width
    // tilde before a decimal digit becomes U+301C.
    static std::string foldingHalfWidthForms(const std::string& text);
    // A piece of normalised text: text to tokenize, or a number's reading.
    struct Segment {
        std::string text;
        bool isNumber = false;
        bool operator==(const Segment&) const = default;
    };
    // A tilde before a digit reads から, small phonetic-extension katakana
    // become full size, NFKC, then every ASCII digit run (with "," before
    // exactly three digits and one "." between digits) becomes its kana
    // reading, a segment of its own.
    static std::vector<Segment> normalizedSegments(const std::string& text);
    // The segments joined, each reading after a space.
    static std::string normalize(const std::string& text);
    // The words of the normalised text, tokenized whole with each reading
    // one ready word (surface, pron and kana the reading, hiragana category)
    // that no dictionary re-segments; the words around it connect to it as
    // to a number.
    static std::vector<JapaneseTokenizer::Word> wordsOf(const std::string& text, const JapaneseTokenizer& tokenizer);
    // U+30A1-U+30F6 down by 0x60; ヷ-ヺ and ー stay.
    static std::string katakanaToHiragana(const std::string& text);
    // One scalar of numeric type decimal.
    static bool isDecimalDigit(const std::string& character);

    static std::vector<Token> romajiTokens(const std::vector<Word>& words, const WordSet& dictionaryWords);
    static std::string romajiWord(const Word& word);
    static std::string singleMapping(const std::optional<std::string>& previous, const std::string& current,
                                     const std::optional<std::string>& next);
    // The voiced counterpart of one of かきくけこさしすせそたちつてとはひふへほ.
    static std::optional<std::string> addDakuten(const std::string& character);
    // Drops a space before ʔ unless it follows a closing mark, and a space
    // after ʔ unless an opening quotation mark follows.
    static std::string removingSpacesAroundGlottalStop(const std::string& text);

    // Kana, kana digraphs and punctuation to phonemes (189 entries).
    static const std::unordered_map<std::string, std::string>& kanaTable();
};

}  // namespace zuruduve
