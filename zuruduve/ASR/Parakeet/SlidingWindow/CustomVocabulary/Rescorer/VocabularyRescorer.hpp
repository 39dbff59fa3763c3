#pragma once
// Replaces misrecognised transcript words by custom-vocabulary terms. This
// header holds the rescorer's text operations: the normalisation used before
// any comparison, the similarity score, the normalised forms of terms, the
// carrying over of an initial capital, and the placing of transcript words
// at UTF-8 byte ranges of the transcript.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/IndexRange.hpp"

namespace zuruduve {

class VocabularyRescorer {
public:
    // One written form of a term: the canonical text or one alias, normalised.
    struct NormalizedForm {
        std::string normalized;  // never empty
        int wordCount = 0;       // non-empty pieces of `normalized` split at spaces
        std::optional<std::string> matchedAlias;  // the alias as listed; absent for the canonical form

        bool operator==(const NormalizedForm&) const = default;
        struct Hash {
            std::size_t operator()(const NormalizedForm& f) const;
        };
    };

    // Lower-cases, keeps letters, marks, numbers, "'" and "-", turns runs of
    // space, tab and line feed into one space and drops everything else.
    static std::string normalizeForSimilarity(std::string_view text);
    // 1 - edit distance / longer length over the lower-cased characters; 1 for
    // two empty strings.
    static float stringSimilarity(std::string_view a, std::string_view b);
    // The distinct non-empty normalised forms, canonical first.
    static std::vector<NormalizedForm> normalizedForms(std::string_view canonicalTerm,
                                                       const std::vector<std::string>& aliases);
    // The forms of a term with the aliases of every vocabulary entry that
    // spells the same term (ignoring case) pooled in.
    static std::vector<NormalizedForm> buildNormalizedForms(const CustomVocabularyTerm& term,
                                                            const std::vector<CustomVocabularyTerm>& vocabulary);
    // Every normalised term text and alias of the vocabulary.
    static std::unordered_set<std::string> buildVocabularyNormalizedSet(
        const std::vector<CustomVocabularyTerm>& vocabulary);

    std::vector<NormalizedForm> buildNormalizedForms(const CustomVocabularyTerm& term) const {
        return buildNormalizedForms(term, vocabulary_.terms);
    }
    std::unordered_set<std::string> buildVocabularyNormalizedSet() const {
        return buildVocabularyNormalizedSet(vocabulary_.terms);
    }

    // Gives `replacement` an initial capital when `original` starts with one
    // and `replacement` starts in lower case.
    static std::string preserveCapitalization(std::string_view original, std::string_view replacement);

    // The byte range of each base word's lexical core in `baseText` (quotes
    // and sentence punctuation peeled off), when the words cover the text in
    // exactly one way with only non-word characters between them; otherwise
    // every entry is absent.
    static std::vector<std::optional<IndexRange>> alignBaseWordsToUTF8Ranges(std::string_view baseText,
                                                                            const std::vector<std::string>& baseWords);
    // The part of `text` between two UTF-8 offsets that lie on character
    // boundaries; a view into `text`.
    static std::optional<std::string_view> substring(std::string_view text, IndexRange utf8Range);

private:
    struct Characters;
    static bool isSafeLexicalBoundary(std::string_view character);
    static std::optional<IndexRange> lexicalUTF8Range(IndexRange characterRange, const Characters& text);

    CustomVocabularyContext vocabulary_;
};

// True when a subword token starts a word: it begins with "▁" (U+2581) or a space.
bool isWordBoundary(std::string_view token);
// The token without its first character when that is a word-start marker.
std::string stripWordBoundaryPrefix(std::string_view token);

}  // namespace zuruduve
