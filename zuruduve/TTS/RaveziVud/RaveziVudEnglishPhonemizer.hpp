#pragma once
// Turns normalised English text into the Kokoro phoneme string: words are
// split off and resolved through custom entries, letter-by-letter reading,
// the two lexicons, compounds and possessives, and only then the fallback
// G2P; punctuation the model can speak is glued to the preceding word.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zuruduve/TTS/G2P/LexiconAssetCache.hpp"

namespace zuruduve {

class RaveziVudEnglishPhonemizer {
public:
    // One word key in, its phoneme tokens (or none) out; may throw.
    using Fallback = std::function<std::optional<std::vector<std::string>>(const std::string& key)>;

    // `allowedPunctuation` holds single characters.
    RaveziVudEnglishPhonemizer(std::shared_ptr<const PhonemeLexicon> wordToPhonemes,
                               std::shared_ptr<const PhonemeLexicon> caseSensitiveWordToPhonemes,
                               std::map<std::string, std::string> customLexicon,
                               std::set<std::string> allowedPunctuation);
    RaveziVudEnglishPhonemizer(PhonemeLexicon wordToPhonemes, PhonemeLexicon caseSensitiveWordToPhonemes,
                               std::map<std::string, std::string> customLexicon,
                               std::set<std::string> allowedPunctuation);

    // The phoneme string, one space between words. Throws
    // RaveziVudError::inputProcessingFailed for blank input or when nothing
    // resolves; the fallback's error ends the call.
    std::string phonemize(std::string_view text, const Fallback& fallback) const;

    const PhonemeLexicon& wordToPhonemes() const { return *wordToPhonemes_; }
    const PhonemeLexicon& caseSensitiveWordToPhonemes() const { return *caseSensitiveWordToPhonemes_; }
    const std::map<std::string, std::string>& customLexicon() const { return customLexicon_; }
    const std::set<std::string>& allowedPunctuation() const { return allowedPunctuation_; }

    // Text steps, exposed for tests.
    static std::string normalizeApostrophes(std::string_view text);
    static std::vector<std::string> splitWords(std::string_view text);
    // Lower-cased, keeping letters, marks, decimal digits and "'".
    static std::string normalizeKey(std::string_view word);
    // `characters` are the text's characters; `index` is an apostrophe's.
    static bool startsKnownLeadingApostropheWord(const std::vector<std::string>& characters, std::size_t index);

    std::optional<std::string> resolveWord(const std::string& word, bool allowFallback, const Fallback& fallback) const;
    std::optional<std::string> lookupMisakiWord(const std::string& word) const;
    std::optional<std::string> spellAsLetterNames(const std::string& word) const;

private:
    std::optional<std::string> resolveHyphenatedCompound(const std::string& word, bool allowFallback,
                                                         const Fallback& fallback) const;
    std::optional<std::string> resolvePossessive(const std::string& word, const std::string& lowered,
                                                 const Fallback& fallback) const;
    std::optional<std::string> resolveWholeCompoundPossessive(const std::string& word,
                                                              const std::string& lowered) const;
    std::optional<std::string> customEntry(const std::string& word) const;

    std::shared_ptr<const PhonemeLexicon> wordToPhonemes_;
    std::shared_ptr<const PhonemeLexicon> caseSensitiveWordToPhonemes_;
    std::map<std::string, std::string> customLexicon_;
    std::set<std::string> allowedPunctuation_;
};

}  // namespace zuruduve
