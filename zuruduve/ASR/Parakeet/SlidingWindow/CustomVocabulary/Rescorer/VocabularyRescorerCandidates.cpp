// Candidate matching: which vocabulary terms a transcript word, alone or
// with the words after it, may be a misrecognition of.
#include <algorithm>
#include <cmath>

#include "platform/system/Unicode.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree/BKTree.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

namespace zuruduve {

namespace {

// Lengths are counted in graphemes rather than bytes, so an accented letter stored in several
// bytes still counts as one character in the radii, length factors and minimum lengths below.
std::size_t characterCount(const std::string& s) { return platform::system::unicode::graphemeCount(s); }

// sqrt(shorter / longer), in characters.
float lengthFactor(const std::string& a, const std::string& b) {
    const std::size_t la = characterCount(a), lb = characterCount(b);
    const std::size_t longer = std::max(la, lb);
    // Two empty strings count as equal in length, which also avoids dividing zero by zero.
    if (longer == 0) return 1.0f;
    // With 4 and 9 characters the factor is sqrt(4/9), about 0.67, so a similarity of 0.9 drops to
    // 0.6. The square root softens the penalty compared with the plain ratio.
    return std::sqrt(static_cast<float>(std::min(la, lb)) / static_cast<float>(longer));
}

// Runs of spaces yield no empty pieces, and a string of spaces alone yields an empty list. Other
// whitespace does not split.
std::vector<std::string> splitAtSpaces(const std::string& s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        std::size_t j = i;
        while (j < s.size() && s[j] != ' ') ++j;
        if (j > i) out.push_back(s.substr(i, j - i));
        i = j;
    }
    return out;
}

// The caller must keep count within adjacent.size(), as there is no bounds check here.
std::string joinSpaced(const std::string& word, const std::vector<std::string>& adjacent, std::size_t count) {
    std::string out = word;
    for (std::size_t k = 0; k < count; ++k) out += " " + adjacent[k];
    return out;
}

}  // namespace

// Builds phrases from the word and up to three following words, scores them against the vocabulary
// through the tree or a full scan, and returns the matches best first. A term may appear several
// times with different spans, since nothing removes duplicates.
std::vector<VocabularyRescorer::CandidateMatch> VocabularyRescorer::findCandidateTermsForWord(
    const std::string& normalizedWord, const std::vector<std::string>& adjacentNormalized, float minSimilarity,
    std::optional<float> searchFloor) const {
    std::vector<CandidateMatch> found;
    if (normalizedWord.empty()) return found;
    // A term's own minimum similarity takes precedence over the caller's.
    auto threshold = [&](const CustomVocabularyTerm& t) { return t.minSimilarity().value_or(minSimilarity); };
    auto retain = [&](const CustomVocabularyTerm& t, float s, int span) {
        if (s >= threshold(t)) found.push_back({t, s, span});
    };
    const std::vector<std::string>& adj = adjacentNormalized;

    if (useBKTree_ && bkTree_) {
        // A searchFloor below minSimilarity only widens the tree search, and retain still applies
        // the full threshold. With 0.6 and a floor of 0.5, f is 0.5.
        const float f = 1.0f - std::min(minSimilarity, searchFloor.value_or(minSimilarity));
        const int K = bkTreeMaxDistance_;
        // Turns the allowed dissimilarity into an edit radius. With f = 0.4, seven characters give
        // 2.8, cut to 2, then limited by cap. Counting at least three characters lets a one-letter
        // query still reach radius 1.
        auto radius = [&](const std::string& q, int cap, bool plainLength) {
            const float length = static_cast<float>(characterCount(q));
            const float scale = plainLength ? length : std::max(3.0f, length);
            return std::min(cap, static_cast<int>(f * scale));
        };
        auto query = [&](const std::string& q, int r, int span, bool withLengthFactor) {
            for (const auto& result : bkTree_->search(q, r)) {
                float s = stringSimilarity(q, result.normalizedText);
                if (withLengthFactor) s *= lengthFactor(q, result.normalizedText);
                retain(result.term, s, span);
            }
        };
        query(normalizedWord, radius(normalizedWord, K, false), 1, false);
        if (!adj.empty()) {
            if (!adj[0].empty()) {
                // Joining without a space catches a single term that was recognised as two
                // separate words.
                const std::string q = normalizedWord + adj[0];
                query(q, radius(q, K, false), 2, true);
            }
            if (adj.size() >= 2 && !adj[0].empty() && !adj[1].empty()) {
                const std::string q = normalizedWord + adj[0] + adj[1];
                // Three joined words need at least six characters in total, so runs of tiny words
                // are not tried.
                if (characterCount(q) >= 6) query(q, radius(q, K, true), 3, true);
            }
            // Here k counts all words in the phrase, the first included, so five adjacent words
            // still stop at k = 4.
            const std::size_t upTo = std::min<std::size_t>(adj.size(), 3) + 1;
            for (std::size_t k = 2; k <= upTo; ++k) {
                const std::string q = joinSpaced(normalizedWord, adj, k - 1);
                // Spaced phrases get a cap one higher than joined ones and no length factor.
                query(q, radius(q, K + 1, false), static_cast<int>(k), false);
            }
        }
    } else {
        for (const CustomVocabularyTerm& term : vocabulary_.terms) {
            const std::string n = normalizeForSimilarity(term.text());
            if (n.empty()) continue;
            const auto pieces = splitAtSpaces(n);
            // Without the tree, the term's own word count picks the comparison: one-word terms
            // meet the word alone and the joined forms, the others only spaced phrases.
            if (pieces.size() == 1) {
                retain(term, stringSimilarity(normalizedWord, n), 1);
                if (!adj.empty() && !adj[0].empty()) {
                    const std::string c = normalizedWord + adj[0];
                    retain(term, stringSimilarity(c, n) * lengthFactor(c, n), 2);
                }
                if (adj.size() >= 2 && !adj[0].empty() && !adj[1].empty()) {
                    const std::string c = normalizedWord + adj[0] + adj[1];
                    if (characterCount(c) >= 6) retain(term, stringSimilarity(c, n) * lengthFactor(c, n), 3);
                }
            } else {
                const std::size_t upTo = std::min<std::size_t>(adj.size(), 3);
                for (std::size_t i = 1; i <= upTo; ++i)
                    retain(term, stringSimilarity(joinSpaced(normalizedWord, adj, i), n), static_cast<int>(i) + 1);
            }
        }
    }

    // On equal similarity the longer span comes first, so 0.8 over two words precedes 0.8 over
    // one. Full ties keep the order in which they were found.
    std::stable_sort(found.begin(), found.end(), [](const CandidateMatch& a, const CandidateMatch& b) {
        if (a.similarity != b.similarity) return a.similarity > b.similarity;
        return a.spanLength > b.spanLength;
    });
    return found;
}

}  // namespace zuruduve
