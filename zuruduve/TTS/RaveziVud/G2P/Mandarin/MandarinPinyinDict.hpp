#pragma once
// The Mandarin front end's pronunciation tables: single Han characters by
// code point with their pinyin readings (the first is the default; two or
// more mark a polyphone), and multi-character phrases with the pinyin of
// their syllables. Decoded from "pinyin_single.bin" and "pinyin_phrases.bin";
// immutable afterwards.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/system/Error.hpp"
#include "platform/system/KeyedHash.hpp"

namespace zuruduve {

class MandarinPinyinDict {
public:
    class LoadError : public Error {
    public:
        enum class Kind { truncated };
        static LoadError truncated(std::string where) { return LoadError(std::move(where)); }
        Kind kind() const noexcept { return Kind::truncated; }
        const std::string& where() const noexcept { return where_; }
        bool operator==(const LoadError& o) const { return where_ == o.where_; }

    private:
        explicit LoadError(std::string where)
            : Error("Mandarin G2P dict " + where + " is truncated"), where_(std::move(where)) {}
        std::string where_;
    };

    using Phrases = platform::system::KeyedStringMap<std::vector<std::string>>;  // keys in NFC
    using Singles = std::unordered_map<std::uint32_t, std::vector<std::string>, platform::system::KeyedHash>;

    // Reads and decodes both files; file errors and LoadError propagate.
    static MandarinPinyinDict load(const std::filesystem::path& singlesURL, const std::filesystem::path& phrasesURL);
    static Singles parseSingles(std::string_view data);
    static Phrases parsePhrases(std::string_view data);

    // Phrase keys are brought to NFC, so canonically equivalent spellings are one key.
    MandarinPinyinDict(Phrases phrases, Singles singles);

    const Phrases& phrases() const noexcept { return phrases_; }
    const Singles& singles() const noexcept { return singles_; }
    int maxPhraseCharCount() const noexcept { return maxPhraseCharCount_; }

    // The readings of a phrase given in any normalisation form, or null.
    const std::vector<std::string>* phraseReadings(std::string_view phrase) const;

private:
    Phrases phrases_;
    Singles singles_;
    int maxPhraseCharCount_ = 1;
};

}  // namespace zuruduve
