/*
 * Tests the vocabulary rescorer stage by stage, in roughly the order data passes through it.
 * Tokens are grouped into timed words, words and their joins are matched with terms, and a CTC
 * comparison scores a term against the original phrase over the same audio. Replacements that pass
 * are then arbitrated so that no word is used twice, and written into the text, with optional
 * evidence records kept beside them. Static helpers run on hand-made values, while the matching
 * and scoring tests take their terms, models and spotter from the shared fixture.
 * VocabularyRescorerTestAccess reaches internal rules and switches.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/system/NumberFormat.hpp"
#include "tests/zuruduve/CustomVocabulary/Rescorer/RescorerFixture.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyBoostingSession.hpp"

using namespace rescorertest;
using R = VocabularyRescorer;

namespace {

const float negInf = -std::numeric_limits<float>::infinity();

TokenTiming tok(const std::string& text, double start, double end) {
    TokenTiming t;
    t.token = text;
    t.startTime = start;
    t.endTime = end;
    return t;
}

// The token range is half-open, so {1, 3} means tokens 1 and 2. Left out, it stands for a word
// without one unbroken run of tokens. The comparisons below include it.
R::WordTiming word(const std::string& w, double start, double end, std::optional<IndexRange> tokens = std::nullopt) {
    return R::WordTiming{w, start, end, tokens};
}

}  // namespace

TEST(VocabularyRescorerConfig, AdaptiveBoost) {
    // With a taper pivot of 1 no term is short enough to be reduced, so only the rise above the
    // reference count of 3 shows.
    const R::Config plain(true, 3, 1, 2.0f, 0, 0, true);
    // The expected values follow 4.5 * (1 + 0.3 * log2(n / 3)): six tokens give 4.5 * 1.3 = 5.85
    // and twelve give 4.5 * 1.6 = 7.2. At or below three tokens the boost stays as it is.
    EXPECT_NEAR(plain.adaptiveCbw(4.5f, 4), 5.0603f, 1e-3);
    EXPECT_NEAR(plain.adaptiveCbw(4.5f, 6), 5.85f, 1e-4);
    EXPECT_NEAR(plain.adaptiveCbw(4.5f, 12), 7.2f, 1e-4);
    for (int n : {0, 1, 2, 3}) EXPECT_EQ(plain.adaptiveCbw(4.5f, n), 4.5f) << n;
    // The pivot of 5 would reduce the counts 1 and 4, so this shows that switching adaptation off
    // also switches off the taper.
    const R::Config off(false, 3, 5, 2.0f, 0, 0, true);
    for (int n : {0, 1, 4, 12}) EXPECT_EQ(off.adaptiveCbw(4.5f, n), 4.5f) << n;
    const R::Config taper(true, 3, 3, 2.0f, 0, 0, true);
    // Below the pivot the boost is scaled by (n / pivot) squared: one token gives 4.5 / 9 = 0.5
    // and two give 4.5 * 4 / 9 = 2. A count of zero is treated as one, which keeps the boost above
    // zero.
    EXPECT_NEAR(taper.adaptiveCbw(4.5f, 1), 0.5f, 1e-6);
    EXPECT_NEAR(taper.adaptiveCbw(4.5f, 0), 0.5f, 1e-6);
    EXPECT_NEAR(taper.adaptiveCbw(4.5f, 2), 2.0f, 1e-6);
    EXPECT_EQ(taper.adaptiveCbw(4.5f, 3), 4.5f);
    // The taper is tested first: with pivot 5 a 4-token term is tapered, not raised.
    const R::Config pivot5(true, 3, 5, 2.0f, 0, 0, true);
    // The factor is (4 / 5) squared = 0.64. Had the rise been applied, four tokens would give
    // about 5.06 as in the first case.
    EXPECT_NEAR(pivot5.adaptiveCbw(4.5f, 4), 4.5f * 0.64f, 1e-5);
}

TEST(VocabularyRescorerConfig, DefaultsFromTheEnvironmentReaders) {
    const auto& d = R::Config::defaultConfig();
    EXPECT_TRUE(d.useAdaptiveThresholds);
    EXPECT_EQ(d.referenceTokenCount, 3);
    EXPECT_EQ(&d, &R::Config::defaultConfig());  // built once
    const auto& itn = VocabularyBoostingSession::itnDefaultConfig();
    EXPECT_FLOAT_EQ(itn.spotterRescueMinSimilarity, 0.3f);
    EXPECT_FLOAT_EQ(itn.spotterRescueMultiWordMinSimilarity, 0.5f);
    // These are compared with the default object instead of constants, so the check holds whatever
    // values the defaults were built with.
    EXPECT_EQ(itn.useAdaptiveThresholds, d.useAdaptiveThresholds);
    EXPECT_EQ(itn.shortTermCbwTaperPivot, d.shortTermCbwTaperPivot);
    EXPECT_EQ(itn.spotterRescueEnabled, d.spotterRescueEnabled);
}

TEST(VocabularyRescorerConfig, EnumerationRawValues) {
    EXPECT_EQ(R::CandidateOrigin::fromRawValue("spotterRescue"), R::CandidateOrigin(R::CandidateOrigin::spotterRescue));
    // The lookup is case-sensitive, and an unknown name gives no value instead of some default
    // case.
    EXPECT_FALSE(R::CandidateOrigin::fromRawValue("SpotterRescue"));
    std::vector<std::string> names;
    for (auto o : R::CandidateOrigin::allCases()) names.push_back(o.rawValue());
    EXPECT_EQ(names, (std::vector<std::string>{"wordCentric", "termCentricSingleWord", "termCentricMultiWord",
                                               "spotterRescue"}));
    names.clear();
    for (auto o : R::LegacyApplicationOutcome::allCases()) names.push_back(o.rawValue());
    EXPECT_EQ(names, (std::vector<std::string>{"applied", "rejectedByComparison", "unavailableEvidence",
                                               "supersededByOverlap"}));
    EXPECT_FALSE(R::LegacyApplicationOutcome::fromRawValue("other"));
}

TEST(VocabularyRescorerWords, BuildWordTimings) {
    // This is U+2581, the mark SentencePiece puts at the start of a word. A leading space does the
    // same job, as " there" shows below.
    const std::string m = "\xE2\x96\x81";
    EXPECT_TRUE(R::buildWordTimings({}).empty());
    EXPECT_TRUE(R::buildWordTimings({tok("<blank>", 0, 1), tok("<pad>", 1, 2), tok("", 2, 3)}).empty());
    const auto ny = R::buildWordTimings({tok(m + "New", 0.0, 0.2), tok(m + "Yo", 0.2, 0.3), tok("rk", 0.3, 0.5)});
    // A word starts with its first piece and ends with its last, so "York" spans 0.2 to 0.5 and
    // covers tokens 1 and 2.
    EXPECT_EQ(ny, (std::vector<R::WordTiming>{word("New", 0.0, 0.2, IndexRange{0, 1}),
                                              word("York", 0.2, 0.5, IndexRange{1, 3})}));
    // A first token without a marker starts the first word; a skipped token
    // inside a word removes its range; one before a word does not.
    const auto gap = R::buildWordTimings({tok("<blank>", 0, 0.1), tok(m + "New", 0.1, 0.2), tok(m + "Yo", 0.2, 0.3),
                                          tok("<blank>", 0.3, 0.3), tok("rk", 0.3, 0.5)});
    // Indices count skipped tokens too: the leading blank is token 0, so "New" is token 1. "York"
    // is made of tokens 2 and 4 with a blank between them; it keeps its times but gets no range,
    // since {2, 5} would take in the blank.
    EXPECT_EQ(gap, (std::vector<R::WordTiming>{word("New", 0.1, 0.2, IndexRange{1, 2}), word("York", 0.2, 0.5)}));
    const auto first = R::buildWordTimings({tok("hel", 0, 0.1), tok("lo", 0.1, 0.2), tok(" there", 0.2, 0.4)});
    EXPECT_EQ(first, (std::vector<R::WordTiming>{word("hello", 0, 0.2, IndexRange{0, 2}),
                                                 word("there", 0.2, 0.4, IndexRange{2, 3})}));
    // A marker on its own adds no text, so the word takes its start time and token range from
    // "abc" and not from the marker.
    const auto marker = R::buildWordTimings({tok(m, 0.0, 0.1), tok("abc", 0.1, 0.3)});
    EXPECT_EQ(marker, (std::vector<R::WordTiming>{word("abc", 0.1, 0.3, IndexRange{1, 2})}));
    // Only white space is not a word; a piece of white space is trimmed.
    const auto blank = R::buildWordTimings({tok(m + " ", 0, 0.1), tok(m + "a\t", 0.1, 0.2)});
    EXPECT_EQ(blank, (std::vector<R::WordTiming>{word("a", 0.1, 0.2, IndexRange{1, 2})}));
}

TEST_F(RescorerTest, CreateNeedsTheTokenizer) {
    std::filesystem::remove(folder / "tokenizer.json");
    // Caught by hand instead of with EXPECT_THROW because the kind of the error is checked as
    // well.
    try {
        VocabularyRescorer::create(spotter, vocabulary({}), config(), folder);
        FAIL() << "no error";
    } catch (const CtcTokenizer::Error& e) {
        EXPECT_EQ(e.kind(), CtcTokenizer::Error::Kind::tokenizerNotFound);
    }
}

TEST_F(RescorerTest, CreatedFields) {
    const auto r = rescorer({term(models, "Kubernetes")});
    EXPECT_FALSE(r.debugMode());
    // The tree search is off unless a test switches it on, so the linear scan is what the other
    // tests use.
    EXPECT_FALSE(r.useBKTree());
    EXPECT_FALSE(r.bkTree());
    EXPECT_EQ(r.bkTreeMaxDistance(), 3);
    EXPECT_TRUE(r.ctcTokenizer());
    EXPECT_EQ(r.vocabulary().terms.size(), 1u);
    EXPECT_EQ(r.config(), config());
}

TEST_F(RescorerTest, CandidateMatchingLinearScan) {
    // The last argument is a term's own similarity threshold. "Strict" and "Loose" have one, while
    // the first two terms use the threshold given to the search.
    const auto r = rescorer({term(models, "Sunflower"), term(models, "New York"), term(models, "Strict", std::nullopt, 0.9f),
                             term(models, "Loose", std::nullopt, 0.3f)});
    // An empty first word ends the search at once, even though a following word is given.
    EXPECT_TRUE(r.findCandidateTermsForWord("", {"flower"}, 0.5f).empty());
    const auto sun = r.findCandidateTermsForWord("sun", {"flower"}, 0.5f);
    ASSERT_FALSE(sun.empty());
    EXPECT_EQ(sun[0].term.text(), "Sunflower");
    EXPECT_EQ(sun[0].spanLength, 2);
    // The words are joined without a space and case is ignored, so "sun" and "flower" equal
    // "Sunflower" exactly.
    EXPECT_FLOAT_EQ(sun[0].similarity, 1.0f);
    const auto ny = r.findCandidateTermsForWord("new", {"york"}, 0.5f);
    ASSERT_FALSE(ny.empty());
    EXPECT_EQ(ny[0].term.text(), "New York");
    EXPECT_EQ(ny[0].spanLength, 2);
    // A two-word term needs a second word to compare with. With none following it is not offered,
    // even at a floor as low as 0.1.
    for (const auto& c : r.findCandidateTermsForWord("new", {}, 0.1f)) EXPECT_NE(c.term.text(), "New York");
    // Per-term thresholds: "strikt" is 0.83 from "strict" (dropped at 0.9), "loos" 0.8 from "loose".
    for (const auto& c : r.findCandidateTermsForWord("strikt", {}, 0.5f)) EXPECT_NE(c.term.text(), "Strict");
    bool loose = false;
    // "lxxse" is two edits from "loose", 1 - 2/5 = 0.6. That fails the caller's 0.9 but passes the
    // term's 0.3, so a term's own threshold replaces the caller's in both directions.
    for (const auto& c : r.findCandidateTermsForWord("lxxse", {}, 0.9f)) loose = loose || c.term.text() == "Loose";
    EXPECT_TRUE(loose);  // 0.6 >= 0.3
    // Three joined words shorter than 6 characters are not tried.
    const auto abc = rescorer({term(models, "abcd")});
    // "abc" is one edit from "abcd", a similarity of 0.75, so the floor of 0.1 would let it
    // through; only the length rule keeps the three-word span out.
    for (const auto& c : abc.findCandidateTermsForWord("a", {"b", "c"}, 0.1f)) EXPECT_NE(c.spanLength, 3);
    // Equal similarity: the longer span first.
    const auto tie = rescorer({term(models, "abb"), term(models, "abbcd")}).findCandidateTermsForWord("abb", {"cd"}, 0.5f);
    // More candidates may follow, since "abb" on its own is 0.6 of "abbcd" and passes the floor as
    // well. Only the first two places are fixed by the ordering rule.
    ASSERT_GE(tie.size(), 2u);
    EXPECT_EQ(tie[0].term.text(), "abbcd");
    EXPECT_EQ(tie[0].spanLength, 2);
    EXPECT_FLOAT_EQ(tie[0].similarity, 1.0f);
    EXPECT_EQ(tie[1].term.text(), "abb");
    EXPECT_EQ(tie[1].spanLength, 1);
    EXPECT_TRUE(rescorer({}).findCandidateTermsForWord("sun", {"flower"}, 0.0f).empty());
}

TEST_F(RescorerTest, CandidateMatchingBKTree) {
    auto r = rescorer({term(models, "Sunflower"), term(models, "hallo"), term(models, "halls")});
    // Switches this rescorer from the linear scan to the tree; the "sunflower" search must give
    // the same best match as before.
    VocabularyRescorerTestAccess::useBKTree(r);
    const auto sun = r.findCandidateTermsForWord("sun", {"flower"}, 0.5f);
    ASSERT_FALSE(sun.empty());
    EXPECT_EQ(sun[0].term.text(), "Sunflower");
    EXPECT_EQ(sun[0].spanLength, 2);
    EXPECT_FLOAT_EQ(sun[0].similarity, 1.0f);
    // Radius 2 for "hello" at 0.5: "hallo" (1 edit) and "halls" (2 edits; similarity 0.6).
    auto found = r.findCandidateTermsForWord("hello", {}, 0.5f);
    // The closer term comes first: one edit in five letters gives 0.8, two give 0.6.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].term.text(), "hallo");
    EXPECT_EQ(found[1].term.text(), "halls");
    // A search floor of 0.2 widens the radius to 3 but the threshold stays.
    auto r3 = rescorer({term(models, "hxxxo")});
    VocabularyRescorerTestAccess::useBKTree(r3);
    EXPECT_TRUE(r3.findCandidateTermsForWord("hello", {}, 0.5f).empty());
    EXPECT_TRUE(r3.findCandidateTermsForWord("hello", {}, 0.5f, 0.2f).empty());  // 0.4 < 0.5
    // "hxxxo" is three edits from "hello", 1 - 3/5 = 0.4, which passes this term's own 0.3. The
    // search radius comes from the caller's value, though: 0.5 * 5 = 2.5, cut to 2. A term with a
    // low threshold can be missed unless the search floor is lowered too.
    auto low = rescorer({term(models, "hxxxo", std::nullopt, 0.3f)});
    VocabularyRescorerTestAccess::useBKTree(low);
    EXPECT_TRUE(low.findCandidateTermsForWord("hello", {}, 0.5f).empty());       // radius 2 misses it
    EXPECT_EQ(low.findCandidateTermsForWord("hello", {}, 0.5f, 0.2f).size(), 1u);  // radius 3 finds it
}

TEST_F(RescorerTest, LengthRatioAndReasonRewrites) {
    const auto r = rescorer({});
    // Raising the floor to 0.8 takes a short word and a much longer term: "cat" has 3 of 8
    // letters, a ratio of 0.375, below the 0.7 given.
    EXPECT_FLOAT_EQ(r.checkLengthRatioRules("cat", "catalina", 0.7f, 0.6f), 0.8f);
    // At 5/8 = 0.625 the ratio is below 0.7 as well, yet the floor stays at 0.6, so a low ratio
    // alone is not enough; the word itself must be short.
    EXPECT_FLOAT_EQ(r.checkLengthRatioRules("catal", "catalina", 0.7f, 0.6f), 0.6f);
    // Here the word is short but the ratio is 3/4 = 0.75, above the limit.
    EXPECT_FLOAT_EQ(r.checkLengthRatioRules("cat", "cats", 0.7f, 0.6f), 0.6f);
    // The rule can only raise a floor; one already above 0.8 is kept. An empty term changes
    // nothing either.
    EXPECT_FLOAT_EQ(r.checkLengthRatioRules("cat", "catalina", 0.7f, 0.9f), 0.9f);
    EXPECT_FLOAT_EQ(r.checkLengthRatioRules("cat", "", 0.7f, 0.6f), 0.6f);
    using A = VocabularyRescorerTestAccess;
    // A reason that quotes no scores passes through as it is. One that does is replaced by a fixed
    // sentence, chosen by whether a comparison was made and whether it passed, so that no infinite
    // score ends up in the text.
    EXPECT_EQ(A::nonNumericComparisonReason("No tokenizer available", false, false), "No tokenizer available");
    const std::string numeric = "CTC-vs-CTC: 'X'=-1.00 > 'y'=-inf";
    EXPECT_EQ(A::nonNumericComparisonReason(numeric, true, true),
              "CTC comparison passed: one or more finite diagnostic scores were unavailable");
    EXPECT_EQ(A::nonNumericComparisonReason("CTC-vs-CTC: 'X'=-9.00 <= 'y'=-1.00", true, false),
              "CTC comparison rejected: one or more finite diagnostic scores were unavailable");
    EXPECT_EQ(A::nonNumericComparisonReason(numeric, false, false),
              "CTC comparison unavailable: required finite score evidence was missing");
}

TEST_F(RescorerTest, StopwordRule) {
    const auto r = rescorer({});
    using A = VocabularyRescorerTestAccess;
    // A stopword standing alone is never a candidate. Inside a longer span it only raises the
    // floor to 0.85, and a floor that is already higher, such as 0.9, stays.
    EXPECT_TRUE(A::stopwordRule(r, "the", 1, {"the"}, 0.5f).shouldSkip);
    EXPECT_FALSE(A::stopwordRule(r, "cat", 1, {"cat"}, 0.5f).shouldSkip);
    const auto span = A::stopwordRule(r, "the", 2, {"the", "cat"}, 0.5f);
    EXPECT_FALSE(span.shouldSkip);
    EXPECT_FLOAT_EQ(span.adjustedMinSimilarity, 0.85f);
    EXPECT_FLOAT_EQ(A::stopwordRule(r, "now", 2, {"now", "cat"}, 0.5f).adjustedMinSimilarity, 0.5f);
    EXPECT_FLOAT_EQ(A::stopwordRule(r, "the", 2, {"the", "cat"}, 0.9f).adjustedMinSimilarity, 0.9f);
    // The sizes are pinned so that an accidental change to either list shows up. The two lists
    // differ: "thought" stops a single word but does not make a span stricter.
    EXPECT_EQ(R::stopwords().size(), 122u);
    EXPECT_EQ(R::multiWordStopwords().size(), 83u);
    EXPECT_TRUE(R::stopwords().count("thought"));
    EXPECT_FALSE(R::multiWordStopwords().count("thought"));
    EXPECT_TRUE(R::multiWordStopwords().count("why"));
}

TEST_F(RescorerTest, EvaluateCTCMatch) {
    // The audio says "kubernetes" at 0.88-1.68 s; the transcript says "cooper".
    const auto u = utterance(models, {{"deploy", "deploy"}, {"to", "to"}, {"cooper", "kubernetes"}, {"now", "now"}});
    auto r = rescorer({term(models, "Kubernetes")});
    const auto spot = spotter.spotKeywordsWithLogProbs(u.audio, r.vocabulary());
    const auto words = R::buildWordTimings(u.tokens);
    // The similarity of 0.1 is deliberately poor: the comparison is decided by the audio scores,
    // so it must not stand in the way here.
    R::CTCMatchCandidate c{R::CandidateOrigin::termCentricSingleWord, "cooper", "Kubernetes", std::nullopt,
                           models.spell("kubernetes"), 0.1f, 1, {2}, IndexRange{2, 3}, words[2].startTime,
                           words[2].endTime};
    const auto yes = r.evaluateCTCMatch(c, spot.logProbs, spot.frameDuration, 4.5f, 0.5);
    EXPECT_TRUE(yes.shouldReplace);
    EXPECT_TRUE(yes.comparisonWasPerformed);
    EXPECT_EQ(yes.replacement, "Kubernetes");
    // Stops the test before the optional scores below are dereferenced.
    ASSERT_TRUE(yes.rawVocabularyCTCScore && yes.rawOriginalCTCScore && yes.effectiveBoost);
    // The term is ahead before any boost is added, so this replacement does not depend on the
    // boost.
    EXPECT_GT(*yes.rawVocabularyCTCScore, *yes.rawOriginalCTCScore);
    // "kubernetes" is spelled with ten tokens, so the boost is the adaptive one for ten, not the
    // plain 4.5.
    EXPECT_NEAR(*yes.effectiveBoost, R::Config::defaultConfig().adaptiveCbw(4.5f, 10), 1e-5);
    // Only the term's score is boosted; the original phrase competes with its raw score.
    EXPECT_FLOAT_EQ(yes.boostedVocabScore, *yes.rawVocabularyCTCScore + *yes.effectiveBoost);
    EXPECT_EQ(yes.reason, "CTC-vs-CTC: 'Kubernetes'=" + platform::system::formatPrintf("%.2f", yes.boostedVocabScore) +
                              " > 'cooper'=" + platform::system::formatPrintf("%.2f", yes.originalScore));
    // Capital carried over; multi-word prefix.
    auto capital = c;
    // The phrase starts with a capital and the term does not, so the replacement becomes
    // "Kubernetes". The span length of 2 is what selects the multi-word wording of the reason.
    capital.originalPhrase = "Cooper net";
    capital.vocabTerm = "kubernetes";
    capital.spanLength = 2;
    const auto cap = r.evaluateCTCMatch(capital, spot.logProbs, spot.frameDuration, 4.5f, 0.5);
    EXPECT_EQ(cap.replacement, "Kubernetes");
    EXPECT_EQ(cap.reason.rfind("CTC-vs-CTC (multi-word): 'kubernetes'=", 0), 0u);
    // Where the audio says "deploy", the term loses even with the boost.
    auto wrong = c;
    // The tokens are still those of "kubernetes"; only the phrase and the time window move, to a
    // place where the audio says something else.
    wrong.originalPhrase = "deploy";
    wrong.spanStartTime = words[0].startTime;
    wrong.spanEndTime = words[0].endTime;
    const auto no = r.evaluateCTCMatch(wrong, spot.logProbs, spot.frameDuration, 4.5f, 0.0);
    EXPECT_TRUE(no.comparisonWasPerformed);
    EXPECT_FALSE(no.shouldReplace);
    EXPECT_NE(no.reason.find(" <= 'deploy'="), std::string::npos);
    // A window too short for the term: minus infinity, never replaces.
    auto tiny = c;
    tiny.spanStartTime = 0.0;
    // In this audio ten letters take 0.8 s, so 0.2 s has room for two or three. The ten tokens of
    // the term cannot be aligned, and a score that is not finite is reported as missing.
    tiny.spanEndTime = 0.2;
    const auto none = r.evaluateCTCMatch(tiny, spot.logProbs, spot.frameDuration, 4.5f, 0.0);
    EXPECT_FALSE(none.shouldReplace);
    EXPECT_FALSE(none.rawVocabularyCTCScore);
    // Equal scores keep the original: the same tokens on both sides and no
    // boost, where the audio says the word (the unmarked spelling is worse).
    auto same = c;
    same.originalPhrase = "deploy";
    same.vocabTerm = "deploy";
    same.vocabTokens = models.spell("deploy");
    same.spanStartTime = words[0].startTime;
    same.spanEndTime = words[0].endTime;
    // The boost of 0 is needed for a true tie. A replacement takes a strictly higher score, so
    // "deploy" keeps its place.
    const auto tie = r.evaluateCTCMatch(same, spot.logProbs, spot.frameDuration, 0.0f, 0.5);
    EXPECT_TRUE(tie.comparisonWasPerformed);
    EXPECT_EQ(tie.boostedVocabScore, tie.originalScore);
    EXPECT_FALSE(tie.shouldReplace);
    // Without a tokenizer nothing is compared.
    VocabularyRescorerTestAccess::dropTokenizer(r);
    // This must stay the last step, because the tokenizer has been removed from the rescorer for
    // good. The result still names the replacement, but it has no boost and the original's score
    // is minus infinity.
    const auto unavailable = r.evaluateCTCMatch(c, spot.logProbs, spot.frameDuration, 4.5f, 0.5);
    EXPECT_FALSE(unavailable.shouldReplace);
    EXPECT_FALSE(unavailable.comparisonWasPerformed);
    EXPECT_EQ(unavailable.originalScore, negInf);
    EXPECT_EQ(unavailable.reason, "No tokenizer available");
    EXPECT_EQ(unavailable.replacement, "Kubernetes");
    EXPECT_FALSE(unavailable.effectiveBoost);
}

TEST_F(RescorerTest, TheUnmarkedSpellingCanWin) {
    // The audio says "kubernetes" with a plain "k" piece; the stored tokens
    // start with the word-start piece, which the audio lacks.
    auto u = utterance(models, {{"deploy", "deploy"}, {"cooper", "kubernetes"}});
    const auto words = R::buildWordTimings(u.tokens);
    // Frame 8 holds the first piece of the second word. It has to be changed before the spotter
    // reads the audio below, or both spellings would be judged on the old sound.
    models.setFrame(u.audio, 8, models.id("k"));
    const auto r = rescorer({term(models, "Kubernetes")});
    const auto spot = spotter.spotKeywordsWithLogProbs(u.audio, r.vocabulary());
    R::CTCMatchCandidate c{R::CandidateOrigin::termCentricSingleWord, "cooper", "Kubernetes", std::nullopt,
                           models.spell("kubernetes"), 0.1f, 1, {1}, std::nullopt, words[1].startTime, words[1].endTime};
    const float stored = spotter.ctcWordSpotConstrained(spot.logProbs, c.vocabTokens, 0, 1000).score;
    auto unmarked = c.vocabTokens;
    // Only the first token differs between the two spellings: the piece that starts a word becomes
    // the plain letter.
    unmarked[0] = models.id("k");
    const float plain = spotter.ctcWordSpotConstrained(spot.logProbs, unmarked, 0, 1000).score;
    // The premise of the test: if the plain spelling did not score higher, the last check could
    // not show which of the two was chosen.
    ASSERT_GT(plain, stored);
    const auto result = r.evaluateCTCMatch(c, spot.logProbs, spot.frameDuration, 4.5f, 0.5);
    ASSERT_TRUE(result.rawVocabularyCTCScore);
    // The evaluation reports the better of both spellings as the term's raw score, without the
    // boost.
    EXPECT_NEAR(*result.rawVocabularyCTCScore, plain, 1e-4);
}

TEST(VocabularyRescorerFinalization, TokenRangesAndNearestWords) {
    // The first four words have no token range. The others have {10, 12}, {13, 15} and {15, 16},
    // so there is a hole at token 12 and none between the last two.
    const std::vector<R::WordTiming> w{word("a", 0, 1), word("b", 1, 2), word("c", 2, 3), word("d", 3, 4),
                                       word("e", 4, 5, IndexRange{10, 12}), word("f", 5, 6, IndexRange{13, 15}),
                                       word("g", 6, 7, IndexRange{15, 16})};
    // Token 12 lies between the two words, so joining them would claim a token that belongs to
    // neither.
    EXPECT_FALSE(R::tokenRange({4, 5}, w));
    EXPECT_FALSE(R::tokenRange({5, 4}, w));
    EXPECT_EQ(R::tokenRange({4}, w), (IndexRange{10, 12}));
    // The ranges meet at 15 and merge into {13, 16}. The words must also come in rising order,
    // which is why {5, 4} gives nothing.
    EXPECT_EQ(R::tokenRange({5, 6}, w), (IndexRange{13, 16}));
    EXPECT_FALSE(R::tokenRange({}, w));
    // Index 7 is past the last word; an index out of range gives no range instead of a partial
    // one.
    EXPECT_FALSE(R::tokenRange({6, 7}, w));
    EXPECT_FALSE(R::tokenRange({0}, w));

    EXPECT_FALSE(R::nearestWord({}, 1.0));
    const std::vector<R::WordTiming> gap{word("one", 1.5, 1.75), word("two", 2.5, 3.0)};
    // Distance is measured to the middle of a word: "one" is centred at 1.625, so 0.5 away, and
    // "two" at 2.75, so 0.625. Measured to the edges, both would be 0.375 away. The values are
    // exact in binary, so the later comparison with a radius of 0.5 is exact too.
    const auto n = R::nearestWord(gap, 2.125);
    ASSERT_TRUE(n);
    EXPECT_EQ(n->index, 0);
    EXPECT_DOUBLE_EQ(n->delta, 0.5);
}

TEST_F(RescorerTest, WordsUnderADetection) {
    const auto r = rescorer({});
    const std::vector<R::WordTiming> gap{word("one", 1.5, 1.75), word("two", 2.5, 3.0)};
    EXPECT_TRUE(r.wordIndices({}, 0, 1, 0.5).empty());
    // A detection with no duration matches nothing, although a word is near enough to be found.
    EXPECT_TRUE(r.wordIndices(gap, 2.0, 2.0, 0.5).empty());
    EXPECT_EQ(r.wordIndices(gap, 2.0, 2.25, 0.5), std::vector<int>{0});  // nearest, exactly at the radius
    EXPECT_TRUE(r.wordIndices(gap, 2.0, 2.25, 0.49).empty());
    EXPECT_EQ(r.wordIndices(gap, 1.75, 2.0, 0.0), std::vector<int>{0});  // touching counts
    const std::vector<R::WordTiming> row{word("a", 0, 1), word("b", 1, 2), word("c", 2, 3), word("d", 5, 6)};
    EXPECT_EQ(r.wordIndices(row, 0.5, 2.5, 0.5), (std::vector<int>{0, 1, 2}));
    // The words under one detection may have silence between them: "c" ends at 3 and "d" starts at
    // 5, yet both overlap 2.5 to 5.5.
    EXPECT_EQ(r.wordIndices(row, 2.5, 5.5, 0.5), (std::vector<int>{2, 3}));
}

namespace {

// Builds a replacement that has already passed its comparison, so the tests can vary just the id,
// the span, the similarity and the new text. The span length always follows from the indices
// given.
R::PendingReplacement pending(int id, std::vector<int> span, float similarity, std::string replacement = "X") {
    R::CTCMatchCandidate c{R::CandidateOrigin::termCentricSingleWord, "p", "X", std::nullopt, {1}, similarity,
                           static_cast<int>(span.size()), span, std::nullopt, 0, 1};
    // The scores agree with each other: the raw -5.5 plus the boost of 4.5 is the boosted -1,
    // which beats the original's -5.
    R::CTCMatchResult res{true, true, -5, -1, -5.5f, -5, 4.5f, std::move(replacement), "r"};
    return R::PendingReplacement{id, c, res, similarity};
}

std::vector<int> acceptedIds(const R::ReplacementArbitration& a) {
    std::vector<int> ids;
    for (const auto& p : a.accepted) ids.push_back(*p.candidateID);
    return ids;
}

}  // namespace

// The similarity is first rounded to steps of 0.05, as 20 times its value, and a higher step wins.
// Within a step the shorter span goes first, then the earlier find. Thus 0.92 (18.4) and 0.90 (18)
// tie, and span length decides. The second argument holds words that are already taken.
TEST(VocabularyRescorerFinalization, Arbitration) {
    // Same bucket (18): the one-word replacement wins over the longer, more similar one.
    auto a = R::arbitratePendingReplacements({pending(0, {2, 3}, 0.92f), pending(1, {2}, 0.90f)}, {});
    EXPECT_EQ(acceptedIds(a), std::vector<int>{1});
    EXPECT_EQ(a.rejectedCandidateIDs, std::set<int>{0});
    // Buckets 19 and 18: the two-word one wins.
    a = R::arbitratePendingReplacements({pending(0, {2}, 0.91f), pending(1, {2, 3}, 0.93f)}, {});
    EXPECT_EQ(acceptedIds(a), std::vector<int>{1});
    // 0.875 rounds to bucket 18, 0.85 to 17.
    a = R::arbitratePendingReplacements({pending(0, {1}, 0.85f), pending(1, {1, 2}, 0.875f)}, {});
    EXPECT_EQ(acceptedIds(a), std::vector<int>{1});
    // All keys equal: the first found wins; occupied words turn everyone away.
    a = R::arbitratePendingReplacements({pending(0, {4}, 0.7f), pending(1, {4}, 0.7f)}, {});
    EXPECT_EQ(acceptedIds(a), std::vector<int>{0});
    a = R::arbitratePendingReplacements({pending(0, {4}, 0.7f), pending(1, {}, 0.1f)}, {4});
    EXPECT_EQ(acceptedIds(a), std::vector<int>{1});  // an empty span never conflicts
    EXPECT_EQ(a.rejectedCandidateIDs, std::set<int>{0});
}

TEST_F(RescorerTest, FinalizationRewritesTheWordList) {
    const auto r = rescorer({});
    const std::vector<std::string> words{"deploy", "to", "cooper", "net", "ease", "now"};
    // Finalising rewrites the word list it is given, so each case needs a fresh copy.
    auto make = [&] {
        std::vector<R::ModifiedWord> m;
        for (std::size_t i = 0; i < words.size(); ++i) m.push_back({words[i], double(i), double(i + 1)});
        return m;
    };
    for (const auto& [span, expected] : std::vector<std::pair<std::vector<int>, std::string>>{
             {{2, 3}, "deploy to Kubernetes ease now"}, {{2, 3, 4}, "deploy to Kubernetes now"}}) {
        auto m = make();
        std::set<int> replaced;
        std::vector<R::RescoringResult> results;
        const auto out = r.finalizeReplacements({pending(0, span, 0.8f, "Kubernetes")}, m, replaced, results, nullptr);
        EXPECT_EQ(out.text, expected);
        EXPECT_TRUE(out.wasModified);
        ASSERT_EQ(out.replacements.size(), 1u);
        EXPECT_EQ(out.replacements[0].replacementWord, "Kubernetes");
        EXPECT_TRUE(out.replacements[0].shouldReplace);
        // The span's words are added to the caller's set, which is what lets a later round treat
        // them as taken.
        EXPECT_EQ(replaced, std::set<int>(span.begin(), span.end()));
    }
    // An accepted empty span adds nothing but counts as applied.
    R::CandidateEvidenceCollector collector;
    collector.candidates.push_back(R::CandidateEvidence{0, R::CandidateOrigin::spotterRescue, "p", "X", std::nullopt,
                                                        0.5f, -1, -2, 3, {0, 0}, std::nullopt, std::nullopt, 0.0, 1.0,
                                                        true, R::LegacyApplicationOutcome::applied, "r"});
    // Pushing an element of the same vector is allowed even when the vector has to grow.
    collector.candidates.push_back(collector.candidates[0]);
    // Both records start as applied, but only id 0 is in the list handed to finalising. The record
    // whose replacement was not accepted has to be changed to superseded.
    collector.candidates[1].candidateID = 1;
    auto m = make();
    std::set<int> replaced;
    std::vector<R::RescoringResult> results;
    const auto out = r.finalizeReplacements({pending(0, {}, 0.5f)}, m, replaced, results, &collector);
    // No word was touched, so the result does not count as modified even though the candidate was
    // accepted.
    EXPECT_FALSE(out.wasModified);
    EXPECT_EQ(out.text, "deploy to cooper net ease now");
    EXPECT_EQ(collector.candidates[0].legacyOutcome, R::LegacyApplicationOutcome::applied);
    EXPECT_EQ(collector.candidates[1].legacyOutcome, R::LegacyApplicationOutcome::supersededByOverlap);
    // Nothing to apply: the words joined by single spaces.
    std::vector<R::ModifiedWord> hw{{"hello", 0, 1}, {"world", 1, 2}};
    // The transcript passed in has three spaces between the words. Without a replacement it is not
    // used, and the text comes from the word list.
    const auto plain = r.finalizeReplacements({}, hw, replaced, results, nullptr, "hello   world");
    EXPECT_EQ(plain.text, "hello world");
    EXPECT_FALSE(plain.wasModified);
}

TEST_F(RescorerTest, ReplacementsKeepTheTranscriptOutsideTheirSpans) {
    const auto r = rescorer({});
    // The words are what the tokens spell, which need not be what the transcript shows; the span
    // indexes the words, not the transcript.
    struct Case {
        std::string transcript;
        std::vector<std::string> words;
        std::vector<int> span;
        std::string expected;
    };
    const std::vector<Case> cases{
        // Punctuation and spacing outside the span stay; punctuation at its end too.
        {"Deploy to cooper net ease,  now!", {"Deploy", "to", "cooper", "net", "ease,", "now!"}, {2, 3, 4},
         "Deploy to Kubernetes,  now!"},
        // Inverse-text-normalised text that the token words do not spell.
        {"Deploy to cooper net ease at 5:00 p.m.", {"Deploy", "to", "cooper", "net", "ease", "at", "five", "p", "m"},
         {2, 3, 4}, "Deploy to Kubernetes at 5:00 p.m."},
        // The span's words occur twice in a text that does not align: rebuilt from the words.
        {"cooper net ease, cooper net ease at 5:00", {"cooper", "net", "ease", "cooper", "net", "ease", "at", "five"},
         {0, 1, 2}, "Kubernetes cooper net ease at five"},
    };
    for (const auto& c : cases) {
        // Each word gets its own second, only so that the list has valid, ordered times.
        std::vector<R::ModifiedWord> m;
        for (std::size_t i = 0; i < c.words.size(); ++i) m.push_back({c.words[i], double(i), double(i + 1)});
        std::set<int> replaced;
        std::vector<R::RescoringResult> results;
        const auto out =
            r.finalizeReplacements({pending(0, c.span, 0.8f, "Kubernetes")}, m, replaced, results, nullptr, c.transcript);
        EXPECT_EQ(out.text, c.expected) << c.transcript;
    }
}

TEST(VocabularyRescorerFinalization, RecordedEvidence) {
    R::CandidateEvidenceCollector collector;
    collector.baseText = "deploy to cooper net ease now";
    collector.baseWords = {"deploy", "to", "cooper", "net", "ease", "now"};
    // The byte ranges must be filled in before recording, because a candidate's place in the text
    // is looked up through them.
    collector.baseWordUTF8Ranges = R::alignBaseWordsToUTF8Ranges(collector.baseText, collector.baseWords);
    R::CTCMatchCandidate c{R::CandidateOrigin::spotterRescue, "cooper net", "Kubernetes", std::string("kube"),
                           {1, 2}, 0.5f, 2, {2, 3}, IndexRange{2, 4}, 0.9, 1.3};
    R::CTCMatchResult res{true, true, -9, -1, -5.5f, -9, 4.5f, "Kubernetes", "CTC-vs-CTC (multi-word): x > y"};
    // Without a collector nothing is recorded and no id is given. With one, the id is the record's
    // position in the list, starting at 0.
    EXPECT_FALSE(R::recordCandidateEvidence(c, res, nullptr));
    EXPECT_EQ(R::recordCandidateEvidence(c, res, &collector), 0);
    // This reference holds only until the next record is added, which may move the vector's
    // contents; the later checks index the list again for that reason.
    const auto& e = collector.candidates[0];
    EXPECT_EQ(e.wordRange, (IndexRange{2, 4}));
    // "deploy to " is ten bytes and "cooper net" another ten, which gives the half-open range 10
    // to 20.
    EXPECT_EQ(e.baseTextUTF8Range, (IndexRange{10, 20}));
    EXPECT_EQ(e.matchedAlias, "kube");
    EXPECT_TRUE(e.comparisonPassed);
    EXPECT_EQ(e.legacyOutcome, R::LegacyApplicationOutcome::applied);
    EXPECT_EQ(e.reason, res.reason);
    // A span that is not a run, a NaN boost and a comparison that was not made.
    c.spanIndices = {3, 5};
    res.effectiveBoost = std::nanf("");
    EXPECT_EQ(R::recordCandidateEvidence(c, res, &collector), 1);
    // Words 3 and 5 leave out word 4, so no single range describes them: the word range becomes
    // {0, 0} and the text range is left empty.
    EXPECT_EQ(collector.candidates[1].wordRange, (IndexRange{0, 0}));
    EXPECT_FALSE(collector.candidates[1].baseTextUTF8Range);
    // Numbers that are not finite are stored as missing. As the boost is one of them, the reason
    // is also replaced by the wording without scores.
    EXPECT_FALSE(collector.candidates[1].effectiveBoost);
    EXPECT_EQ(collector.candidates[1].reason,
              "CTC comparison passed: one or more finite diagnostic scores were unavailable");
    res.comparisonWasPerformed = false;
    res.shouldReplace = false;
    c.spanStartTime = std::numeric_limits<double>::infinity();
    R::recordCandidateEvidence(c, res, &collector);
    // The flag for a comparison that was made decides this outcome, which keeps missing evidence
    // apart from a comparison the term lost.
    EXPECT_EQ(collector.candidates[2].legacyOutcome, R::LegacyApplicationOutcome::unavailableEvidence);
    EXPECT_FALSE(collector.candidates[2].comparisonPassed);
    EXPECT_FALSE(collector.candidates[2].startTime);
    EXPECT_EQ(collector.candidates[2].candidateID, 2);
    // A phrase that is not what the text says there gets no text range.
    c.spanIndices = {2, 3};
    c.originalPhrase = "other words";
    R::recordCandidateEvidence(c, res, &collector);
    // The span is a proper run again, so only the mismatch between the phrase and the text can
    // have removed the range.
    EXPECT_FALSE(collector.candidates[3].baseTextUTF8Range);
}
