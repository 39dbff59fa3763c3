// Joining chunk token lists at their seams.
#include <gtest/gtest.h>

#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"
#include "zuruduve/Shared/ArrayAudioSampleSource.hpp"

using namespace zuruduve;
using Token = ChunkProcessor::Token;
using TokenList = ChunkProcessor::TokenList;

namespace {

// Small vocabulary whose ids the tests below refer to. U+2581 marks the start of a word: 1 to 3
// are case variants of one word, 7 and 8 together spell "hello", 8 and 9 only continue a word, 10
// and 11 are punctuation, 12 is empty, and 18 starts with a plain space instead of the marker.
const ChunkProcessor::Vocabulary& vocabulary() {
    static const ChunkProcessor::Vocabulary v{
        {1, "\u2581the"}, {2, "\u2581The"}, {3, "\u2581THE"}, {4, "\u2581end."}, {5, "\u2581End"},
        {6, "\u25812"},   {7, "\u2581hel"}, {8, "lo"},        {9, "ing"},        {10, ","},
        {11, "\u2026"},   {12, ""},         {13, "\u2581a"},  {14, "\u2581b"},   {15, "\u2581c"},
        {16, "\u2581d"},  {17, "\u2581e"},  {18, " x"},       {20, "\u2581x1"},  {21, "\u2581x2"},
        {22, "\u2581y1"}, {23, "\u2581y2"}, {24, "\u2581y3"}};
    return v;
}

class TokenMerging : public ::testing::Test {
protected:
    // Must stay ahead of processor_, because members are constructed in declaration order and
    // processor_ is given this source.
    ArrayAudioSampleSource source_{std::vector<float>{}};
    ChunkProcessor processor_{source_, 0};

    // Each token lasts one frame of 0.08 s, so a token at frame 100 runs from 8.00 s to 8.08 s.
    // The seam times in the tests follow from this.
    static Token t(std::int64_t id, std::int64_t frame, float confidence = 0.9f) { return {id, frame, confidence, 1}; }
    static std::vector<std::int64_t> ids(const TokenList& list) {
        std::vector<std::int64_t> out;
        for (const auto& x : list) out.push_back(x.token);
        return out;
    }
};

}  // namespace

TEST_F(TokenMerging, AnEmptySideReturnsTheOther) {
    const TokenList some{t(13, 5), t(14, 6)};
    // The two null arguments switch off the splice-safe ids and the case-variant table, leaving
    // the plain merge.
    EXPECT_EQ(processor_.mergeChunks({}, some, nullptr, nullptr), some);
    EXPECT_EQ(processor_.mergeChunks(some, {}, nullptr, nullptr), some);
}

TEST_F(TokenMerging, ListsThatDoNotOverlapInTimeAreConcatenated) {
    // The left list ends at 0.08 s, exactly where the right one starts.
    const TokenList left{t(13, 0)}, right{t(13, 1), t(14, 2)};
    EXPECT_EQ(ids(processor_.mergeChunks(left, right, nullptr, nullptr)), (std::vector<std::int64_t>{13, 13, 14}));
}

// Ids 14 and 15 occur on both sides one frame apart. The merge follows the left list through the
// last match and then appends what the right list has after it, here 16.
TEST_F(TokenMerging, AMatchedWordOccursOnceWithTheLeftTimingAndConfidence) {
    const TokenList left{t(13, 100), t(14, 104, 0.8f), t(15, 108, 0.7f)};
    const TokenList right{t(14, 105, 0.5f), t(15, 109, 0.4f), t(16, 113)};
    const TokenList merged = processor_.mergeChunks(left, right, nullptr, nullptr);
    EXPECT_EQ(ids(merged), (std::vector<std::int64_t>{13, 14, 15, 16}));
    EXPECT_EQ(merged[1], t(14, 104, 0.8f));
    EXPECT_EQ(merged[2], t(15, 108, 0.7f));
}

// The tolerance is not half of the time these two lists share: they overlap only from 7.60 s to
// 8.16 s, yet tokens 0.96 s apart still match.
TEST_F(TokenMerging, EqualIdsMatchWithinHalfTheOverlap) {
    const TokenList left{t(13, 100), t(14, 101)};
    // 12 frames (0.96 s) apart: matched, the left timing stays.
    const TokenList near{t(16, 95), t(13, 112), t(14, 113)};
    const TokenList a = processor_.mergeChunks(left, near, nullptr, nullptr);
    EXPECT_EQ(ids(a), (std::vector<std::int64_t>{13, 14}));
    EXPECT_EQ(a.front().timestamp, 100);
    // 13 frames (1.04 s): no match, so the lists meet at the middle.
    const TokenList far{t(16, 95), t(13, 113), t(14, 114)};
    const TokenList b = processor_.mergeChunks(left, far, nullptr, nullptr);
    // The ids equal those of the matched case, so only the timestamp tells the two paths apart.
    // The middle is 7.88 s: the left tokens at 8.00 s and 8.08 s fall after it and go, as does the
    // right token at 7.60 s before it, which leaves 113 and 114 from the right.
    EXPECT_EQ(ids(b), (std::vector<std::int64_t>{13, 14}));
    EXPECT_EQ(b.front().timestamp, 113);
}

TEST_F(TokenMerging, BetweenAlignedTokensTheLongerGapWinsAndATieKeepsTheLeft) {
    // Ids 13 and 14 align on both sides and enclose different tokens. Two against two keeps the
    // left pair; three against two takes the right run whole, never a mixture of both.
    const TokenList left{t(13, 100), t(20, 101), t(21, 102), t(14, 103)};
    const TokenList rightTwo{t(13, 100), t(22, 101), t(23, 102), t(14, 104)};
    EXPECT_EQ(ids(processor_.mergeChunks(left, rightTwo, nullptr, nullptr)),
              (std::vector<std::int64_t>{13, 20, 21, 14}));
    const TokenList rightThree{t(13, 100), t(22, 101), t(23, 102), t(24, 103), t(14, 104)};
    EXPECT_EQ(ids(processor_.mergeChunks(left, rightThree, nullptr, nullptr)),
              (std::vector<std::int64_t>{13, 22, 23, 24, 14}));
}

TEST_F(TokenMerging, ASeamWordTheRightChunkContinuesIsTakenWholeFromIt) {
    const auto safe = ChunkProcessor::spliceSafeTokenIds(vocabulary());
    ASSERT_TRUE(safe);
    // Id 7 matches on both sides, but only the right list goes on with 8, which is not splice-safe
    // and so belongs to the same word. Confidence 0.95 instead of 0.3 shows that 7 came from the
    // right too, unlike an ordinary match, which keeps the left token.
    const TokenList left{t(13, 100), t(14, 103), t(7, 106, 0.3f)};
    const TokenList right{t(14, 103), t(7, 106, 0.95f), t(8, 107), t(15, 110)};
    const TokenList merged = processor_.mergeChunks(left, right, &*safe, nullptr);
    EXPECT_EQ(ids(merged), (std::vector<std::int64_t>{13, 14, 7, 8, 15}));
    EXPECT_FLOAT_EQ(merged[2].confidence, 0.95f);
}

TEST_F(TokenMerging, MidpointJoinKeepsWholeWordsWithSpliceSafeIds) {
    // One right token in the overlap: the join is at the middle (8.84 s).
    const TokenList left{t(13, 100), t(7, 110), t(8, 111)};
    const TokenList right{t(8, 109), t(15, 140)};
    const auto safe = ChunkProcessor::spliceSafeTokenIds(vocabulary());
    EXPECT_EQ(ids(processor_.mergeChunks(left, right, &*safe, nullptr)), (std::vector<std::int64_t>{13, 7, 8, 15}));
    EXPECT_EQ(ids(processor_.mergeChunks(left, right, nullptr, nullptr)), (std::vector<std::int64_t>{13, 7, 15}));
}

TEST_F(TokenMerging, CaseVariantsMatchThroughTheCanonicalId) {
    const auto variants = ChunkProcessor::caseVariantCanonicalIds(vocabulary());
    ASSERT_TRUE(variants);
    // When 1 and 2 align, the left id is kept and the left 14 after the match is dropped in favour
    // of the right tail. Without the table the middle is 8.12 s, so 14 at 8.08 s survives and the
    // right 2, also at 8.08 s, goes.
    const TokenList left{t(1, 100), t(14, 101)};
    const TokenList right{t(2, 101), t(15, 110), t(16, 112)};
    // "the" and "The" align; without the table the lists meet at the middle.
    EXPECT_EQ(ids(processor_.mergeChunks(left, right, nullptr, &*variants)), (std::vector<std::int64_t>{1, 15, 16}));
    EXPECT_EQ(ids(processor_.mergeChunks(left, right, nullptr, nullptr)), (std::vector<std::int64_t>{1, 14, 15, 16}));
}

TEST_F(TokenMerging, SeamWordPairsThatDifferOnlyInCase) {
    struct Case {
        std::vector<std::int64_t> words;
        std::int64_t secondFrame;
        std::vector<std::int64_t> kept;
    };
    // The lower-case form survives whichever comes first, and exact repeats stay. Starts 25 frames
    // apart (2.00 s) still collapse, while 26 frames (2.08 s) do not.
    const std::vector<Case> cases{
        {{1, 2}, 10, {1}},     // the The
        {{2, 1}, 10, {1}},     // The the
        {{1, 1}, 10, {1, 1}},  // the the
        {{4, 5}, 10, {4, 5}},  // end. End: the first ends a sentence
        {{3, 2}, 10, {3}},     // THE The: the later one goes
        {{6, 6}, 10, {6, 6}},  // 2 2
        {{1, 2}, 26, {1, 2}},  // too far apart
        {{1, 2}, 25, {1}},
    };
    for (const Case& c : cases) {
        const TokenList tokens{t(c.words[0], 0), t(c.words[1], c.secondFrame)};
        EXPECT_EQ(ids(processor_.collapseSeamWordDuplicates(tokens, vocabulary())), c.kept)
            << c.words[0] << " " << c.words[1] << " " << c.secondFrame;
    }
    // Pieces of a word go with it.
    const TokenList split{t(7, 0), t(8, 1), t(13, 3), t(2, 5), t(1, 6), t(9, 7)};
    // Whole words are compared, not single tokens: 1 and 9 join into "theing", which is no case
    // variant of "The", so nothing is removed.
    EXPECT_EQ(ids(processor_.collapseSeamWordDuplicates(split, vocabulary())), (std::vector<std::int64_t>{7, 8, 13, 2, 1, 9}));
    const TokenList pair{t(7, 0), t(8, 1), t(2, 5), t(1, 6), t(13, 7)};
    // Here 1 stands alone as "the", because 13 begins a new word, so the earlier "The" is dropped.
    EXPECT_EQ(ids(processor_.collapseSeamWordDuplicates(pair, vocabulary())), (std::vector<std::int64_t>{7, 8, 1, 13}));
    // With an empty vocabulary no words can be formed, and the list comes back unchanged.
    EXPECT_EQ(processor_.collapseSeamWordDuplicates(pair, {}), pair);
}

TEST_F(TokenMerging, CaseVariantTables) {
    const ChunkProcessor::Vocabulary all{{3, "\u2581THE"}, {5, "\u2581The"}, {9, "\u2581the"}, {4, "\u2581x"}};
    const auto map = ChunkProcessor::caseVariantCanonicalIds(all);
    ASSERT_TRUE(map);
    // All forms map to the lower-case id, which also maps to itself. Id 4 has no variant and gets
    // no entry.
    EXPECT_EQ(*map, (ChunkProcessor::CaseVariantMap{{3, 9}, {5, 9}, {9, 9}}));
    const auto noLower = ChunkProcessor::caseVariantCanonicalIds({{3, "\u2581THE"}, {5, "\u2581The"}});
    ASSERT_TRUE(noLower);
    // With no lower-case form present, both ids map to 3, the smaller one.
    EXPECT_EQ(*noLower, (ChunkProcessor::CaseVariantMap{{3, 3}, {5, 3}}));
    // A vocabulary without any variants gives no table at all, not an empty one.
    EXPECT_FALSE(ChunkProcessor::caseVariantCanonicalIds({{1, "\u2581a"}, {2, "\u2581b"}}));
    EXPECT_FALSE(ChunkProcessor::caseVariantCanonicalIds({}));
}

TEST_F(TokenMerging, SpliceSafePieces) {
    // A piece is a safe place to cut if it starts a word, by marker or space, or is punctuation
    // alone. "a," fails because it begins with a letter that may continue the previous word.
    for (const char* piece : {"\u2581a", " x", ",", "\u2026", "\u2581"}) EXPECT_TRUE(ChunkProcessor::isSpliceSafePiece(piece)) << piece;
    for (const char* piece : {"ing", "", "a,"}) EXPECT_FALSE(ChunkProcessor::isSpliceSafePiece(piece)) << piece;
    const auto safe = ChunkProcessor::spliceSafeTokenIds(vocabulary());
    ASSERT_TRUE(safe);
    EXPECT_TRUE(safe->count(10));
    EXPECT_TRUE(safe->count(18));
    EXPECT_FALSE(safe->count(8));
    EXPECT_FALSE(safe->count(12));
    EXPECT_FALSE(ChunkProcessor::spliceSafeTokenIds({}));
}

TEST_F(TokenMerging, MonotonicTimestamps) {
    // A timestamp that runs backwards is raised to the one before it, 3 to 5 here. Tokens keep
    // their order, and equal neighbours are allowed.
    const TokenList out = ChunkProcessor::enforceMonotonicTimestamps({t(1, 5), t(2, 3), t(3, 7)});
    EXPECT_EQ(out, (TokenList{t(1, 5), t(2, 5), t(3, 7)}));
    EXPECT_EQ(ChunkProcessor::enforceMonotonicTimestamps({t(1, 5)}), (TokenList{t(1, 5)}));
}
