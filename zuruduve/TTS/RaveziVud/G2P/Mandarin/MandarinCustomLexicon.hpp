#pragma once
// User pronunciations of Mandarin words: each word maps to the syllables
// (pinyin with a tone digit, "zi4") or ready bopomofo text ("@ㄗㄭ4") to speak
// for it. Built from a UTF-8 text of "word token token ..." lines, from text
// tokens per word, or from tokens; immutable once built.
//
//     auto lexicon = MandarinCustomLexicon::parse("# names\n重庆 chong2 qing4\n");
//     g2p.setCustomLexicon(lexicon);
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

namespace zuruduve {

class MandarinCustomLexicon {
public:
    struct Token {
        enum class Kind { syllable, bopomofo };
        Kind kind = Kind::syllable;
        MandarinPinyinNormalizer::Syllable syllable;  // for syllable
        std::string text;                             // for bopomofo

        static Token ofSyllable(MandarinPinyinNormalizer::Syllable s) { return {Kind::syllable, std::move(s), {}}; }
        static Token ofBopomofo(std::string t) { return {Kind::bopomofo, {}, std::move(t)}; }
        bool operator==(const Token& o) const {
            return kind == o.kind && (kind == Kind::syllable ? syllable == o.syllable : text == o.text);
        }
    };
    using Entries = std::map<std::string, std::vector<Token>>;

    struct Match {
        std::size_t length = 0;                   // characters matched
        const std::vector<Token>* tokens = nullptr;  // the entry's tokens, owned by the lexicon
    };

    MandarinCustomLexicon() = default;
    // Keys are kept in NFC, so canonically equivalent spellings are one word.
    explicit MandarinCustomLexicon(Entries entries);
    // Parses every token; errors are RaveziVudError::inputProcessingFailed.
    explicit MandarinCustomLexicon(const std::map<std::string, std::vector<std::string>>& tokenTexts);

    static const MandarinCustomLexicon& empty();
    // Errors are RaveziVudError::inputProcessingFailed with the line's number;
    // lines are split at LF (one trailing CR is dropped).
    static MandarinCustomLexicon parse(std::string_view text);
    // File errors propagate; text that is not UTF-8 fails naming the path.
    static MandarinCustomLexicon load(const std::filesystem::path& path);

    const Entries& entries() const noexcept { return entries_; }
    int maxKeyCharCount() const noexcept { return maxKeyCharCount_; }
    std::size_t count() const noexcept { return entries_.size(); }
    bool isEmpty() const noexcept { return entries_.empty(); }

    // The longest word starting at chars[start].
    std::optional<Match> longestMatch(const std::vector<std::string>& chars, std::size_t start) const;
    // Both lexicons' entries; the argument's win.
    MandarinCustomLexicon merged(const MandarinCustomLexicon& other) const;

    bool operator==(const MandarinCustomLexicon& o) const {
        return maxKeyCharCount_ == o.maxKeyCharCount_ && entries_ == o.entries_;
    }

private:
    void computeMaxKeyCharCount();

    Entries entries_;
    int maxKeyCharCount_ = 0;
};

}  // namespace zuruduve
