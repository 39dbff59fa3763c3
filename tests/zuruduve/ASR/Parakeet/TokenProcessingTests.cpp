/*
 * Checks what happens to tokens after decoding: scoring their confidence, turning frames into
 * seconds, and removing tokens repeated where two windows meet. Timings use frames of 0.08 s and
 * subtract an emission delay, one frame by default, which is read from the environment. Duplicate
 * removal first drops a repeated punctuation mark at the seam, then tries to match the end of the
 * previous window with the start of the current one, then searches a bounded area near the seam.
 * Its result pairs the remaining tokens with the number removed. The matcher tests cover the
 * searches separately, with matches given as left start, right start and length.
 */
#include <gtest/gtest.h>

#include <string>

#include "tests/support/LogCapture.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrTokenProcessing.hpp"
#include "zuruduve/ASR/Parakeet/TokenDeduplication/SequenceMatcher.hpp"
#include "zuruduve/Shared/TokenVocabulary.hpp"

using namespace zuruduve;
namespace tp = zuruduve::AsrTokenProcessing;

namespace {

// The static local is built on first use and lives until the program ends, so returning a
// reference is sound. Log checks below filter on its name.
const AppLogger& asrLogger() {
    static const AppLogger l("ASR");
    return l;
}

using Ids = std::vector<std::int64_t>;

std::vector<double> starts(const std::vector<TokenTiming>& t) {
    std::vector<double> s;
    for (const auto& x : t) s.push_back(x.startTime);
    return s;
}

std::vector<double> ends(const std::vector<TokenTiming>& t) {
    std::vector<double> s;
    for (const auto& x : t) s.push_back(x.endTime);
    return s;
}

// ASSERT in a helper returns from the helper alone, not from the calling test. That is enough to
// keep the loop from indexing past the shorter list. The tolerance absorbs rounding from
// multiplying by 0.08.
void expectTimes(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-9) << i;
}

// Entry 3 has a second marker inside the piece, to show that inner markers are turned into blanks
// too. Id 99, used below, is left out on purpose.
const zuruduve::TokenVocabulary kVocab{{1, "\u2581he"}, {2, "llo"}, {3, "\u2581wor\u2581ld"}};

}  // namespace

// ---- calculateConfidence --------------------------------------------------

TEST(CalculateConfidence, FollowsTheTable) {
    struct Case {
        std::int64_t count;
        bool isEmpty;
        std::vector<float> confidences;
        float want;
    };
    // In order: the empty flag gives 0.1 whatever the confidences say; a mean of 0.03 is raised to
    // 0.1; a mean of 1.05 is capped at 1; a mean of 0.7 passes through; NaN ends up as 1 instead
    // of spreading to the result.
    for (const Case& c : {Case{3, true, {0.9f, 0.9f, 0.9f}, 0.1f}, Case{2, false, {0.02f, 0.04f}, 0.1f},
                          Case{2, false, {0.9f, 1.2f}, 1.0f}, Case{2, false, {0.6f, 0.8f}, 0.7f},
                          Case{1, false, {std::numeric_limits<float>::quiet_NaN()}, 1.0f}}) {
        EXPECT_NEAR(tp::calculateConfidence(c.count, c.isEmpty, c.confidences, asrLogger()), c.want, 1e-6);
    }
}

TEST(CalculateConfidence, MismatchedOrMissingConfidencesGiveOneHalfWithAWarning) {
    testsupport::LogCapture log;
    const std::vector<float> two{0.9f, 0.9f};
    EXPECT_EQ(tp::calculateConfidence(3, false, two, asrLogger()), 0.5f);
    EXPECT_TRUE(log.contains("Expected token confidences but got none - this should not happen", "ASR"));
    // Without this, the entry from the first call would make the count below 2.
    log.clear();
    // The count of 0 agrees with the empty list, yet the result is still one half, because an
    // empty list takes the fallback as well as a wrong length.
    EXPECT_EQ(tp::calculateConfidence(0, false, {}, asrLogger()), 0.5f);
    ASSERT_EQ(log.entries().size(), 1u);
    EXPECT_EQ(log.entries()[0].level, AppLogger::Level::warning);
}

// ---- createTokenTimings ---------------------------------------------------

class CreateTokenTimings : public ::testing::Test {
protected:
    // Unsets the delay variable for the tests of this fixture, so the expected times rest on the
    // default of one frame and not on the environment the tests are run from.
    testsupport::ScopedEnvironment env{"TDT_EMISSION_DELAY_FRAMES", std::nullopt};
};

TEST_F(CreateTokenTimings, WithoutDurationsTokensReachTheNextStart) {
    const auto t = tp::createTokenTimings(Ids{1, 2, 3}, Ids{10, 12, 20}, std::vector<float>{0.5f, 0.6f, 0.7f}, {}, kVocab);
    // Frame 10 less one frame of delay is 9, and 9 * 0.08 = 0.72. A token ends where the next one
    // starts; the last has no successor and gets one frame, 1.52 + 0.08 = 1.60.
    expectTimes(starts(t), {0.72, 0.88, 1.52});
    expectTimes(ends(t), {0.88, 1.52, 1.60});
    EXPECT_EQ(t[1].confidence, 0.6f);
    EXPECT_EQ(t[2].tokenId, 3);
}

TEST_F(CreateTokenTimings, DurationsAboveZeroSetTheEnd) {
    const auto t =
        tp::createTokenTimings(Ids{1, 2, 3}, Ids{10, 12, 20}, std::vector<float>{0.5f, 0.6f, 0.7f}, Ids{1, 0, 3}, kVocab);
    expectTimes(starts(t), {0.72, 0.88, 1.52});
    // The first token lasts one frame, 0.72 + 0.08, and the last three, 1.52 + 0.24. The duration
    // of 0 in the middle falls back to the next token's start.
    expectTimes(ends(t), {0.80, 1.52, 1.76});
}

// Taking the delay from frame 0 would give -0.08 s, so the start is held at zero.
TEST_F(CreateTokenTimings, FrameZeroStartsAtZero) {
    const auto t = tp::createTokenTimings(Ids{1}, Ids{0}, std::vector<float>{1}, {}, kVocab);
    expectTimes(starts(t), {0.0});
    expectTimes(ends(t), {0.08});
}

TEST_F(CreateTokenTimings, EmissionDelayComesFromTheEnvironmentOnEveryCall) {
    struct Case {
        std::optional<std::string> value;
        double wantStart;  // of a token at frame 10
    };
    // The start is (10 - delay) * 0.08. A signed number is accepted: -2 gives frame 12 and 0.96,
    // +3 gives frame 7 and 0.56. Text that is empty, has a leading blank or has trailing letters
    // falls back to a delay of 1, and 50 is held at zero.
    for (const Case& c : {Case{"0", 0.80}, Case{"", 0.72}, Case{"abc", 0.72}, Case{"-2", 0.96}, Case{"+3", 0.56},
                          Case{" 2", 0.72}, Case{"2x", 0.72}, Case{"50", 0.0}, Case{std::nullopt, 0.72}}) {
        testsupport::ScopedEnvironment e("TDT_EMISSION_DELAY_FRAMES", c.value);
        const auto t = tp::createTokenTimings(Ids{1}, Ids{10}, std::vector<float>{1}, {}, kVocab);
        ASSERT_EQ(t.size(), 1u);
        EXPECT_NEAR(t[0].startTime, c.wantStart, 1e-9) << (c.value ? *c.value : "(unset)");
    }
}

TEST_F(CreateTokenTimings, OutOfOrderRecordsAreSortedStably) {
    // Ids 1 and 2 share frame 5 and must keep their input order. Confidences have to move with
    // their tokens in the sort, which is why 0.1 is expected first.
    const auto t = tp::createTokenTimings(Ids{3, 1, 2}, Ids{20, 5, 5}, std::vector<float>{0.3f, 0.1f, 0.2f}, {}, kVocab);
    ASSERT_EQ(t.size(), 3u);
    EXPECT_EQ(t[0].tokenId, 1);
    EXPECT_EQ(t[1].tokenId, 2);
    EXPECT_EQ(t[2].tokenId, 3);
    EXPECT_EQ(t[0].confidence, 0.1f);
    // Same frame: the first lasts one frame rather than ending at the second's start.
    EXPECT_NEAR(t[0].startTime, 0.32, 1e-9);
    EXPECT_NEAR(t[0].endTime, 0.40, 1e-9);
    EXPECT_NEAR(t[1].endTime, 1.52, 1e-9);
}

TEST_F(CreateTokenTimings, PiecesShowBlanksForMarkersAndNamesForUnknownIds) {
    const auto t = tp::createTokenTimings(Ids{1, 2, 3, 99}, Ids{1, 2, 3, 4}, std::vector<float>{1, 1, 1, 1}, {}, kVocab);
    ASSERT_EQ(t.size(), 4u);
    EXPECT_EQ(t[0].token, " he");
    EXPECT_EQ(t[1].token, "llo");
    EXPECT_EQ(t[2].token, " wor ld");
    EXPECT_EQ(t[3].token, "token_99");
}

TEST_F(CreateTokenTimings, EmptyOrMisalignedInputsGiveNothing) {
    EXPECT_TRUE(tp::createTokenTimings(Ids{}, Ids{}, std::vector<float>{}, {}, kVocab).empty());
    EXPECT_TRUE(tp::createTokenTimings(Ids{1, 2}, Ids{1}, std::vector<float>{1, 1}, {}, kVocab).empty());
    EXPECT_TRUE(tp::createTokenTimings(Ids{1, 2}, Ids{1, 2}, std::vector<float>{1}, {}, kVocab).empty());
}

TEST_F(CreateTokenTimings, ShortDurationListStopsTheCombination) {
    // An empty duration list means none were given, but a list that is too short cuts the result
    // to its own length. The one token left starts at zero and lasts two frames, 0.16 s.
    const auto t = tp::createTokenTimings(Ids{1, 2, 3}, Ids{1, 2, 3}, std::vector<float>{1, 1, 1}, Ids{2}, kVocab);
    ASSERT_EQ(t.size(), 1u);
    EXPECT_NEAR(t[0].endTime, 0.16, 1e-9);
}

// ---- removeDuplicateTokenSequence -----------------------------------------

namespace {
// The stamps are taken by value so that the spans made from them point at parameters that live
// until the call returns. A null punctuation set selects the built-in marks, among them 7883 and
// 7956.
tp::DeduplicationResult dedupe(const Ids& previous, const Ids& current, std::int64_t boundarySearchFrames = 20,
                               std::optional<Ids> previousStamps = std::nullopt,
                               std::optional<Ids> currentStamps = std::nullopt, std::int64_t tolerance = 25,
                               const zuruduve::VocabularyIdSet* punctuation = nullptr) {
    std::optional<std::span<const std::int64_t>> ps, cs;
    if (previousStamps) ps = std::span<const std::int64_t>(*previousStamps);
    if (currentStamps) cs = std::span<const std::int64_t>(*currentStamps);
    return tp::removeDuplicateTokenSequence(previous, current, 12, ps, cs, tolerance, punctuation, boundarySearchFrames,
                                            asrLogger());
}
}  // namespace

TEST(RemoveDuplicateTokenSequence, SuffixPrefixOverlapIsRemoved) {
    testsupport::LogCapture log;
    EXPECT_EQ(dedupe({5, 6, 7, 8}, {7, 8, 9}), (tp::DeduplicationResult{{9}, 2}));
    EXPECT_TRUE(log.contains("Found exact suffix-prefix overlap of length 2", "ASR"));
}

TEST(RemoveDuplicateTokenSequence, SeamPunctuationIsDroppedFirst) {
    // One shared token is too short for the sequence searches, which need two, so this mark goes
    // only because of the separate punctuation step.
    EXPECT_EQ(dedupe({4, 7883}, {7883, 9, 10}), (tp::DeduplicationResult{{9, 10}, 1}));
    // With a set of its own, only its marks count.
    const zuruduve::VocabularyIdSet mine{5};
    EXPECT_EQ(dedupe({4, 7883}, {7883, 9, 10}, 20, std::nullopt, std::nullopt, 25, &mine),
              (tp::DeduplicationResult{{7883, 9, 10}, 0}));
    EXPECT_EQ(dedupe({4, 5}, {5, 9, 10}, 20, std::nullopt, std::nullopt, 25, &mine), (tp::DeduplicationResult{{9, 10}, 1}));
}

TEST(RemoveDuplicateTokenSequence, DroppedPunctuationCountsWithTheOverlap) {
    // After the seam mark goes, the bounded search still finds [1, 2].
    EXPECT_EQ(dedupe({1, 2, 7956}, {7956, 1, 2, 3}), (tp::DeduplicationResult{{3}, 3}));
    // At most one leading mark is dropped: the second 7956 stays, as it is no longer part of a
    // repeated pair.
    EXPECT_EQ(dedupe({8, 1, 2, 7956}, {7956, 7956, 5}), (tp::DeduplicationResult{{7956, 5}, 1}));
}

TEST(RemoveDuplicateTokenSequence, TimestampsBeyondToleranceDoNotMatch) {
    // Tokens 7 and 8 sit at frames 2 and 3 in both windows, so even a tolerance of 0 accepts them.
    // In the next case they are 38 frames apart, beyond 25.
    EXPECT_EQ(dedupe({5, 6, 7, 8}, {7, 8, 9}, 20, Ids{0, 1, 2, 3}, Ids{2, 3, 4}, 0), (tp::DeduplicationResult{{9}, 2}));
    EXPECT_EQ(dedupe({5, 6, 7, 8}, {7, 8, 9}, 20, Ids{0, 1, 2, 3}, Ids{40, 41, 42}, 25),
              (tp::DeduplicationResult{{7, 8, 9}, 0}));
    // A list of the wrong length is ignored: ids alone decide.
    EXPECT_EQ(dedupe({5, 6, 7, 8}, {7, 8, 9}, 20, Ids{0, 1, 2, 3}, Ids{40, 41}, 25), (tp::DeduplicationResult{{9}, 2}));
    // A negative timestamp matches any frame.
    EXPECT_EQ(dedupe({5, 6, 7, 8}, {7, 8, 9}, 20, Ids{0, 1, -1, -1}, Ids{40, 41, 42}, 25), (tp::DeduplicationResult{{9}, 2}));
}

// The seam mark is dropped by id alone, although its frames 2 and 90 are further apart than the
// tolerance of 5. Tokens 1 and 2 then lie 100 frames from their earlier copies and are kept.
TEST(RemoveDuplicateTokenSequence, PunctuationDropAlsoDropsItsTimestamp) {
    // Without the dropped stamp the lists would be misaligned and ids alone
    // would match [1, 2]; with it, the frames keep them apart.
    EXPECT_EQ(dedupe({1, 2, 7883}, {7883, 1, 2, 3}, 20, Ids{0, 1, 2}, Ids{90, 100, 101, 102}, 5),
              (tp::DeduplicationResult{{1, 2, 3}, 1}));
}

TEST(RemoveDuplicateTokenSequence, BoundedSearchFindsARunAfterTheStart) {
    testsupport::LogCapture log;
    // The run starts at index 1, and the 9 before it goes too, so 1 + 2 = 3 tokens are removed.
    // The limit is exclusive: with a search of 1, index 0 is the sole start tried.
    EXPECT_EQ(dedupe({1, 2, 3, 4}, {9, 3, 4, 5}, 2), (tp::DeduplicationResult{{5}, 3}));
    EXPECT_TRUE(log.contains("Found duplicate sequence length=2 at currStart=1 (boundarySearch=2)", "ASR"));
    EXPECT_EQ(dedupe({1, 2, 3, 4}, {9, 3, 4, 5}, 1), (tp::DeduplicationResult{{9, 3, 4, 5}, 0}));
}

TEST(RemoveDuplicateTokenSequence, BoundedSearchLooksFifteenTokensBack) {
    Ids previous{1, 2};
    for (int i = 0; i < 15; ++i) previous.push_back(100 + i);
    // [1, 2] lies 17 tokens back: out of reach.
    EXPECT_EQ(dedupe(previous, {9, 1, 2, 5}), (tp::DeduplicationResult{{9, 1, 2, 5}, 0}));
    // Erasing index 2 takes out a filler token, which moves [1, 2] one place nearer the end of the
    // window.
    previous.erase(previous.begin() + 2);  // now 16 back: still out of reach
    EXPECT_EQ(dedupe(previous, {9, 1, 2, 5}).removedCount, 0);
    previous.erase(previous.begin() + 2);  // exactly 15 back
    EXPECT_EQ(dedupe(previous, {9, 1, 2, 5}), (tp::DeduplicationResult{{5}, 3}));
}

TEST(RemoveDuplicateTokenSequence, NothingInCommonLeavesTheCurrentWindow) {
    EXPECT_EQ(dedupe({}, {1, 2}), (tp::DeduplicationResult{{1, 2}, 0}));
    EXPECT_EQ(dedupe({1, 2}, {}), (tp::DeduplicationResult{{}, 0}));
    EXPECT_EQ(dedupe({1, 2, 3}, {4, 5, 6}), (tp::DeduplicationResult{{4, 5, 6}, 0}));
}

// ---- SequenceMatcher ------------------------------------------------------

namespace {
auto equal = [](int a, int b) { return a == b; };
}

TEST(SequenceMatcher, SuffixPrefixPrefersTheLongestOverlap) {
    // All four elements of the left side match the right prefix. With a cap of 3, the suffix [2,
    // 1, 2] fails against [1, 2, 1], so the search steps down to length 2 at left index 2.
    const std::vector<int> prev{1, 2, 1, 2}, cur{1, 2, 1, 2, 3};
    EXPECT_EQ(SequenceMatcher::findSuffixPrefixMatch(prev, cur, 12, equal), (SequenceMatch{0, 0, 4}));
    EXPECT_EQ(SequenceMatcher::findSuffixPrefixMatch(prev, cur, 3, equal), (SequenceMatch{2, 0, 2}));
}

TEST(SequenceMatcher, SuffixPrefixNeedsTwoElementsOnEachSide) {
    EXPECT_FALSE(SequenceMatcher::findSuffixPrefixMatch(std::vector<int>{7}, std::vector<int>{7, 8}, 12, equal));
    EXPECT_FALSE(SequenceMatcher::findSuffixPrefixMatch(std::vector<int>{6, 7}, std::vector<int>{7}, 12, equal));
    // Both sides are long enough here and equal, but a cap of 1 rules out the minimum overlap of
    // two.
    EXPECT_FALSE(SequenceMatcher::findSuffixPrefixMatch(std::vector<int>{6, 7}, std::vector<int>{6, 7}, 1, equal));
}

TEST(SequenceMatcher, BoundedSearchPrefersLongerRunsThenSmallerStarts) {
    // The run [3, 4] occurs at 0 and 3. A search length of 6 reaches both, while 3 allows left
    // starts from 6 - 3 = 3 onwards and so picks the later one.
    const std::vector<int> prev{3, 4, 0, 3, 4, 5};
    // [3, 4, 5] at left 3 beats the earlier [3, 4] at left 0.
    EXPECT_EQ(SequenceMatcher::findBoundedSubstringMatch(prev, std::vector<int>{9, 3, 4, 5}, 6, 10, equal),
              (SequenceMatch{3, 1, 3}));
    // Of two runs of one length the smaller left start wins.
    EXPECT_EQ(SequenceMatcher::findBoundedSubstringMatch(prev, std::vector<int>{9, 3, 4}, 6, 10, equal),
              (SequenceMatch{0, 1, 2}));
    // maxSearchLength limits how far back the left start may go.
    EXPECT_EQ(SequenceMatcher::findBoundedSubstringMatch(prev, std::vector<int>{9, 3, 4}, 3, 10, equal),
              (SequenceMatch{3, 1, 2}));
    // A boundary of 0 permits no right start at all, so even a run that is present goes unfound.
    EXPECT_FALSE(SequenceMatcher::findBoundedSubstringMatch(prev, std::vector<int>{9, 3, 4}, 6, 0, equal));
    EXPECT_FALSE(SequenceMatcher::findBoundedSubstringMatch(std::vector<int>{3}, std::vector<int>{3, 4}, 6, 10, equal));
}

TEST(SequenceMatcher, LongestCommonSubsequenceInAscendingOrder) {
    const auto m = SequenceMatcher::findLongestCommonSubsequence(std::vector<char>{'a', 'b', 'c'},
                                                                 std::vector<char>{'b', 'c', 'd'},
                                                                 [](char x, char y) { return x == y; });
    // The matches b and c are adjacent but are reported as two entries of length 1, not merged
    // into one run.
    EXPECT_EQ(m, (std::vector<SequenceMatch>{{1, 0, 1}, {2, 1, 1}}));
    // Both a and b alone are common subsequences of length 1. The expected result pins down which
    // one wins, b, so a change in how ties are traced back would be noticed.
    const auto tie = SequenceMatcher::findLongestCommonSubsequence(std::vector<char>{'a', 'b'}, std::vector<char>{'b', 'a'},
                                                                   [](char x, char y) { return x == y; });
    EXPECT_EQ(tie, (std::vector<SequenceMatch>{{1, 0, 1}}));
    EXPECT_TRUE(SequenceMatcher::findLongestCommonSubsequence(std::vector<int>{}, std::vector<int>{1}, equal).empty());
}

TEST(SequenceMatcher, LongestCommonSubsequenceUsesTheCallersMatcher) {
    // Elements of two types, matched within a tolerance.
    const std::vector<int> left{10, 20, 30, 40};
    const std::vector<double> right{21.0, 29.5, 55.0, 41.0};
    const auto m = SequenceMatcher::findLongestCommonSubsequence(left, right, [](int a, double b) { return std::abs(a - b) <= 1; });
    // The bound is inclusive: 20 pairs with 21.0 and 40 with 41.0, each exactly 1 apart. 55.0 has
    // no partner and is skipped, which makes the right index jump from 1 to 3.
    EXPECT_EQ(m, (std::vector<SequenceMatch>{{1, 0, 1}, {2, 1, 1}, {3, 3, 1}}));
}
