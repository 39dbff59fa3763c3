/*
 * Checks approximate term lookup in two stages. Fixed pairs first pin down the edit distance
 * between character sequences, including its bounded form; then trees built from term lists are
 * searched with a maximum distance. The final test compares the tree with a linear scan that uses
 * the string distance already verified on the fixed pairs. Search results are sorted before most
 * comparisons, so the tests do not depend on the order in which the tree is walked.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "platform/system/Unicode.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/BKTree/BKTree.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/CharacterSequence.hpp"
#include "zuruduve/Shared/StringUtils.hpp"

using zuruduve::BKTree;
using zuruduve::CharacterSequence;
using zuruduve::CustomVocabularyTerm;
namespace unicode = platform::system::unicode;

namespace {

// The library's definition of the distance, measured on whole strings.
int referenceDistance(const std::string& a, const std::string& b) { return zuruduve::StringUtils::levenshteinDistance(a, b); }

// Keeps duplicates, so a term returned twice or missed once still shows up. The text is the term's
// original spelling, not its lower-cased form.
std::vector<std::pair<std::string, int>> sorted(const std::vector<BKTree::SearchResult>& results) {
    std::vector<std::pair<std::string, int>> out;
    for (const auto& r : results) out.emplace_back(r.term.text(), r.distance);
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<CustomVocabularyTerm> terms(std::initializer_list<const char*> texts) {
    std::vector<CustomVocabularyTerm> out;
    for (const char* t : texts) out.emplace_back(t);
    return out;
}

TEST(CharacterSequence, EditDistanceTable) {
    struct Case {
        std::string a, b;
        int expected;
    };
    // Distances count user-perceived characters and treat canonically equivalent spellings as
    // equal. The emoji is five code points but one character, so replacing it with x costs 1, not
    // 5. CR LF is likewise one character, which makes the line-ending pair a single substitution.
    // Swapping neighbours has no discount: "ab" to "ba" costs 2.
    const Case cases[] = {
        {"", "abc", 3},
        {"abc", "", 3},
        {"", "", 0},
        {"saturday", "sunday", 3},
        {"flaw", "lawn", 2},
        {"ab", "ba", 2},
        {"e\xCC\x81", "\xC3\xA9", 0},
        {"\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7", "x", 1},  // family emoji
        {"a\r\nb", "a\nb", 1},
        {"\xED\x95\x9C", "\xE1\x84\x92\xE1\x85\xA1\xE1\x86\xAB", 0},  // 한 precomposed and as jamo
    };
    for (const auto& c : cases) {
        EXPECT_EQ(CharacterSequence::editDistance(CharacterSequence(c.a), CharacterSequence(c.b)), c.expected)
            << c.a << " / " << c.b;
        // The same table covers the string-based function, since the random test later takes it as
        // its reference.
        EXPECT_EQ(referenceDistance(c.a, c.b), c.expected) << c.a << " / " << c.b;
    }
}

TEST(CharacterSequence, BoundedDistanceIsExactUpToTheBound) {
    CharacterSequence a("kitten"), b("sitting");
    EXPECT_EQ(CharacterSequence::boundedEditDistance(a, b, 3), 3);
    EXPECT_EQ(CharacterSequence::boundedEditDistance(a, b, 5), 3);
    // The true distance is 3. Once it exceeds the bound, the result is bound + 1 and not the real
    // distance: 3 for bound 2, 1 for bound 0, 0 for bound -1. Callers may only conclude that a
    // result above the bound means "too far".
    EXPECT_EQ(CharacterSequence::boundedEditDistance(a, b, 2), 3);
    EXPECT_EQ(CharacterSequence::boundedEditDistance(a, b, 0), 1);
    EXPECT_EQ(CharacterSequence::boundedEditDistance(a, b, -1), 0);
}

TEST(BKTree, EmptyTree) {
    BKTree tree({});
    EXPECT_TRUE(tree.isEmpty());
    EXPECT_EQ(tree.count(), 0u);
    EXPECT_TRUE(tree.search("anything", 5).empty());
}

TEST(BKTree, SpecExampleCatBatCart) {
    BKTree tree(terms({"cat", "bat", "cart"}));
    EXPECT_FALSE(tree.isEmpty());
    EXPECT_EQ(tree.count(), 3u);
    // "cart" needs a substitution and an insertion to be reached from "hat", so it appears only
    // when the limit is raised to 2.
    EXPECT_EQ(sorted(tree.search("hat", 1)), (std::vector<std::pair<std::string, int>>{{"bat", 1}, {"cat", 1}}));
    EXPECT_EQ(sorted(tree.search("hat", 2)),
              (std::vector<std::pair<std::string, int>>{{"bat", 1}, {"cart", 2}, {"cat", 1}}));
}

TEST(BKTree, DuplicatesCaseAndExactSearch) {
    BKTree tree(terms({"Zuruduve", "zuruduve", "ZURUDUVE", "other"}));
    // Three terms have the same lower-cased text and lie at distance 0 from one another. They must
    // all be stored and returned, not merged into one.
    EXPECT_EQ(tree.count(), 4u);
    auto hits = tree.search("ZuRuDuVe", 0);
    ASSERT_EQ(hits.size(), 3u);
    for (const auto& h : hits) {
        EXPECT_EQ(h.distance, 0);
        EXPECT_EQ(h.normalizedText, "zuruduve");
    }
    EXPECT_EQ(sorted(tree.search("zuruduv", 0)), (std::vector<std::pair<std::string, int>>{}));
    // A negative limit matches nothing, not even an identical term.
    EXPECT_TRUE(tree.search("other", -1).empty());
}

TEST(BKTree, AliasesAreNotIndexed) {
    std::vector<CustomVocabularyTerm> list{CustomVocabularyTerm("Kubernetes", 1.0f, std::vector<std::string>{"k8s"})};
    BKTree tree(list);
    // "k8s" is at least 7 edits from "kubernetes" by length alone, so a hit within 2 could only
    // come from the alias.
    EXPECT_TRUE(tree.search("k8s", 2).empty());
    auto hit = tree.search("kubernetis", 1);
    ASSERT_EQ(hit.size(), 1u);
    EXPECT_EQ(hit[0].term, list[0]);
}

TEST(BKTree, CombiningAccentIsOneCharacter) {
    BKTree tree(terms({"caf\xC3\xA9"}));
    EXPECT_EQ(sorted(tree.search("cafe", 1)), (std::vector<std::pair<std::string, int>>{{"caf\xC3\xA9", 1}}));
    // Lower-casing and canonical equivalence act together: E plus a combining accent matches the
    // precomposed é at distance 0.
    EXPECT_EQ(sorted(tree.search("CAFE\xCC\x81", 0)), (std::vector<std::pair<std::string, int>>{{"caf\xC3\xA9", 0}}));
}

TEST(BKTree, CopiesAreIndependentValues) {
    // The local tree and the term list it was built from are out of scope before the search, so
    // the returned tree must not refer to either.
    auto copy = [] {
        BKTree original(terms({"alpha", "beta"}));
        return original;
    }();
    EXPECT_EQ(sorted(copy.search("alpah", 2)), (std::vector<std::pair<std::string, int>>{{"alpha", 2}}));
}

TEST(BKTree, MatchesBruteForceOnRandomWords) {
    // The fixed seed makes runs repeatable with one standard library; the distributions may yield
    // other words with another.
    std::mt19937 rng(20240611);
    // A small alphabet produces many duplicates and near matches. The two spellings of é and the
    // capital E bring normalization and case folding into the comparison.
    const std::vector<std::string> alphabet{"a", "b", "c", "d", "e", "\xC3\xA9", "E", "e\xCC\x81"};
    auto randomWord = [&](int maxLength) {
        // Length 0 is possible, so empty terms are indexed and empty queries are searched too.
        std::uniform_int_distribution<int> len(0, maxLength), pick(0, static_cast<int>(alphabet.size()) - 1);
        std::string w;
        for (int i = len(rng); i > 0; --i) w += alphabet[static_cast<std::size_t>(pick(rng))];
        return w;
    };
    std::vector<CustomVocabularyTerm> list;
    for (int i = 0; i < 600; ++i) list.emplace_back(randomWord(8));
    BKTree tree(list);
    ASSERT_EQ(tree.count(), list.size());

    for (int q = 0; q < 300; ++q) {
        std::string query = randomWord(9);
        // The subtraction yields -1 only when q is a multiple of both 5 and 17, that is for 0, 85,
        // 170 and 255. For q = 17 it merely turns 2 into 1.
        int k = q % 5 - (q % 17 == 0 ? 1 : 0);  // mostly 0..4, sometimes -1
        std::vector<std::pair<std::string, int>> expected;
        // The reference function is given lower-cased text on both sides, whereas search receives
        // the raw query and must fold its case itself.
        std::string lowered = unicode::toLower(query);
        for (const auto& t : list) {
            int d = referenceDistance(lowered, t.textLowercased());
            if (d <= k) expected.emplace_back(t.text(), d);
        }
        std::sort(expected.begin(), expected.end());
        ASSERT_EQ(sorted(tree.search(query, k)), expected) << "query '" << query << "' k " << k;
    }
}

}  // namespace
