#pragma once
// Indexes vocabulary terms by edit distance (Levenshtein over lower-cased
// characters) so that the terms within a few edits of a word are found
// without comparing the word with every term. Built once, then only searched.
#include <cstddef>
#include <cstdint>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/CharacterSequence.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyTerm.hpp"

namespace zuruduve {

class BKTree {
public:
    struct SearchResult {
        CustomVocabularyTerm term;
        std::string normalizedText;
        int distance;
    };

    // Only the canonical texts are indexed, keyed by textLowercased.
    explicit BKTree(const std::vector<CustomVocabularyTerm>& terms);

    // Every term whose key is within `maxDistance` edits of the lower-cased
    // query, in no defined order.
    std::vector<SearchResult> search(std::string_view query, int maxDistance) const;

    bool isEmpty() const { return nodes_.empty(); }
    std::size_t count() const { return termCount_; }

private:
    // Nodes live in one array, children referring to them by index and kept
    // sorted by edge label (the distance between the child's key and this
    // node's key); at most one child per label.
    struct Node {
        CustomVocabularyTerm term;
        std::string normalizedText;
        CharacterSequence characters;  // of normalizedText, split once
        std::vector<std::pair<int, std::uint32_t>> children;
    };
    void buildTree(const std::vector<CustomVocabularyTerm>& terms);

    std::vector<Node> nodes_;  // nodes_[0] is the root
    std::size_t termCount_ = 0;
};

}  // namespace zuruduve
