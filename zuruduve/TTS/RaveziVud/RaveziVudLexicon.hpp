#pragma once
// Pronunciation dictionary of the French and Spanish front ends, read from
// "fr_lexicon_cache.json" or "es_lexicon_cache.json": words to finished
// Kokoro phoneme strings, and (French) the words with an aspirated h.
//
// Keys are kept as written, except that they are stored in NFC so that
// canonically equivalent spellings find each other; the lookups below
// normalise the word they are given the same way.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "platform/system/KeyedHash.hpp"

namespace zuruduve {

class RaveziVudLexicon {
public:
    using Map = platform::system::KeyedStringMap<std::string>;
    using WordSet = platform::system::KeyedStringSet;

    RaveziVudLexicon() = default;
    RaveziVudLexicon(Map lower, Map caseSensitive, WordSet hAspireWords);

    // Every failure (missing or unreadable file, malformed JSON, no "lower",
    // a pronunciation that is not an array of strings) is
    // RaveziVudError::inputProcessingFailed("Failed to load lexicon cache
    // <file name>: <reason>").
    explicit RaveziVudLexicon(const std::filesystem::path& contentsOf);

    static const RaveziVudLexicon& empty();

    const Map& lower() const noexcept { return lower_; }
    const Map& caseSensitive() const noexcept { return caseSensitive_; }
    const WordSet& hAspireWords() const noexcept { return hAspireWords_; }

    // The lookup contract of the front ends: `caseSensitive` under the exact
    // spelling first, then `lower` under the lower-cased spelling.
    std::optional<std::string> pronunciation(std::string_view word) const;
    // Membership of the lower-cased spelling in `hAspireWords`.
    bool isHAspire(std::string_view word) const;

    bool operator==(const RaveziVudLexicon&) const = default;

private:
    Map lower_;
    Map caseSensitive_;
    WordSet hAspireWords_;
};

}  // namespace zuruduve
