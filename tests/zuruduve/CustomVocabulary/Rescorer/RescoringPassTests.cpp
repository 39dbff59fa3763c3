/*
 * Drives the rescorer on utterances whose audio and transcript disagree, and checks the final text
 * together with the evidence behind it. A typical test builds an utterance and a small vocabulary,
 * calls run() and reads both results: the rescored text and the candidates with their origin,
 * ranges and outcome. config(false) switches the spotter rescue off, which leaves the term-centric
 * pass to be seen alone, while installing the BK-tree moves the work to the word-centric pass.
 */
#include <gtest/gtest.h>

#include <random>

#include "tests/support/LogCapture.hpp"
#include "tests/zuruduve/CustomVocabulary/Rescorer/RescorerFixture.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyBoostingSession.hpp"

using namespace rescorertest;
using R = VocabularyRescorer;

namespace {

// The third segment holds the conflict: three words in the transcript over audio that spells one
// term.
const std::vector<Segment> kDeploy{{"deploy", "deploy"}, {"to", "to"}, {"cooper net ease", "kubernetes"}, {"now", "now"}};

std::vector<std::string> origins(const R::CandidateEvidenceOutput& e) {
    std::vector<std::string> out;
    for (const auto& c : e.candidates) out.push_back(c.origin.rawValue() + ":" + c.basePhrase + "->" + c.canonicalTerm);
    return out;
}

// Gives the first candidate for the phrase, or null if it was not proposed. The pointer leads into
// the evidence passed in, which has to outlive it, so do not pass a temporary.
const R::CandidateEvidence* find(const R::CandidateEvidenceOutput& e, const std::string& phrase) {
    for (const auto& c : e.candidates)
        if (c.basePhrase == phrase) return &c;
    return nullptr;
}

}  // namespace

TEST_F(RescorerTest, DeployToKubernetesThroughTheSpotterRescue) {
    const auto u = utterance(models, kDeploy);
    // The word and byte ranges checked below count from this exact text, so a different transcript
    // ends the test here.
    ASSERT_EQ(u.transcript, "deploy to cooper net ease now");
    const auto r = rescorer({term(models, "Kubernetes")});
    const auto [out, evidence] = run(r, u);
    EXPECT_EQ(out.text, "deploy to Kubernetes now");
    EXPECT_TRUE(out.wasModified);
    ASSERT_EQ(out.replacements.size(), 1u);
    EXPECT_EQ(out.replacements[0].originalWord, "cooper net ease");
    EXPECT_EQ(out.replacements[0].replacementWord, "Kubernetes");
    EXPECT_TRUE(out.detectedTerms.empty());
    // The audit: the rescue proposed the three words and it was applied.
    EXPECT_EQ(evidence.baseText, u.transcript);
    EXPECT_EQ(evidence.baseWords, (std::vector<std::string>{"deploy", "to", "cooper", "net", "ease", "now"}));
    const auto* e = find(evidence, "cooper net ease");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->origin, R::CandidateOrigin::spotterRescue);
    EXPECT_EQ(e->legacyOutcome, R::LegacyApplicationOutcome::applied);
    // Ranges leave out their end: 2 to 5 means words 2, 3 and 4. The token range is the same
    // because the fixture makes one token per word.
    EXPECT_EQ(e->wordRange, (IndexRange{2, 5}));
    EXPECT_EQ(e->tokenRange, (IndexRange{2, 5}));
    // "deploy to " takes 10 bytes and "cooper net ease" 15, hence 10 to 25.
    EXPECT_EQ(e->baseTextUTF8Range, (IndexRange{10, 25}));
    EXPECT_TRUE(e->comparisonPassed);
    // rfind from position 0 can match only at the start, so this tests a prefix and leaves the
    // score after it open.
    EXPECT_EQ(e->reason.rfind("CTC-vs-CTC (multi-word): 'Kubernetes'=", 0), 0u);
}

TEST_F(RescorerTest, NoReplacementWhenTheAudioSaysTheTranscript) {
    auto segments = kDeploy;
    // Same words and same term as before, but the audio now spells the transcript, so the acoustic
    // comparison has to side with it.
    segments[2].heard = "cooper net ease";
    const auto u = utterance(models, segments);
    const auto r = rescorer({term(models, "Kubernetes")});
    const auto [out, evidence] = run(r, u);
    EXPECT_FALSE(out.wasModified);
    EXPECT_EQ(out.text, u.transcript);
    // Candidates may still be proposed here; the rule is that none is applied.
    for (const auto& c : evidence.candidates) EXPECT_NE(c.legacyOutcome, R::LegacyApplicationOutcome::applied);
}

TEST_F(RescorerTest, NoReplacementWhenSimilarityFallsShort) {
    const auto u = utterance(models, kDeploy);
    // Rescue floors of 0.3 / 0.5: "cooper net ease" is 0.47 from "kubernetes",
    // and the compound "coopernetease" 0.54 misses the 0.55 bar.
    const auto r = rescorer({term(models, "Kubernetes")}, config(true, 0.3f, 0.5f));
    const auto [out, evidence] = run(r, u);
    EXPECT_FALSE(out.wasModified);
    EXPECT_EQ(out.text, u.transcript);
    // The floors act before the acoustic comparison, so the list is empty and does not hold
    // rejected entries.
    EXPECT_TRUE(evidence.candidates.empty()) << ::testing::PrintToString(origins(evidence));
    // A term's own minimum similarity raises the rescue floor too.
    const auto strict = rescorer({term(models, "Kubernetes", std::nullopt, 0.6f)});
    // The floors in this config are 0, so it is the term's own 0.6 that stops the rescue: 0.47 and
    // 0.54 both lie below it.
    EXPECT_FALSE(run(strict, u).output.wasModified);
}

TEST_F(RescorerTest, SingleWordNearMissIsReplacedByTheTermCentricPass) {
    const auto u = utterance(models, {{"deploy", "deploy"}, {"to", "to"}, {"cubernetes", "kubernetes"}, {"now", "now"}});
    const auto r = rescorer({term(models, "Kubernetes")}, config(false));
    const auto [out, evidence] = run(r, u);
    EXPECT_EQ(out.text, "deploy to Kubernetes now");
    const auto* e = find(evidence, "cubernetes");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->origin, R::CandidateOrigin::termCentricSingleWord);
    // One letter of ten differs, c for k: 1 - 1/10 = 0.9.
    EXPECT_NEAR(e->similarity, 0.9f, 1e-6);
}

TEST_F(RescorerTest, MultiWordTerm) {
    const auto u = utterance(models, {{"flying", "flying"}, {"to", "to"}, {"knew york", "new york"}, {"today", "today"}});
    const auto r = rescorer({term(models, "New York")}, config(false));
    const auto [out, evidence] = run(r, u);
    EXPECT_EQ(out.text, "flying to New York today");
    const auto* e = find(evidence, "knew york");
    ASSERT_NE(e, nullptr);
    // The term has two words and is matched against a span of two words, so one wrong letter in
    // "knew" does not break the pairing.
    EXPECT_EQ(e->origin, R::CandidateOrigin::termCentricMultiWord);
    EXPECT_EQ(e->wordRange, (IndexRange{2, 4}));
}

TEST_F(RescorerTest, CompoundTermFromTwoWords) {
    const auto u = utterance(models, {{"the", "the"}, {"sun flower", "sunflower"}, {"field", "field"}});
    const auto r = rescorer({term(models, "Sunflower")}, config(false));
    const auto [out, evidence] = run(r, u);
    EXPECT_EQ(out.text, "the Sunflower field");
    const auto* e = find(evidence, "sun flower");
    ASSERT_NE(e, nullptr);
    // The origin follows the term, not the span: a one-word term counts as single-word even when
    // it replaces two words.
    EXPECT_EQ(e->origin, R::CandidateOrigin::termCentricSingleWord);
    // Joined without the space, "sun flower" is the term itself up to case.
    EXPECT_FLOAT_EQ(e->similarity, 1.0f);
}

TEST_F(RescorerTest, TheXcodeExample) {
    // "the code": the compound "thecode" (0.57) needs 0.85 because of "the";
    // "code" alone (0.8) goes to the acoustic comparison.
    const auto u = utterance(models, {{"open", "open"}, {"the code", "the xcode"}});
    const auto r = rescorer({term(models, "Xcode")}, config(false));
    // With a minimum of 0.5 the compound's 0.57 would pass, so it is the stricter bar for "the"
    // that keeps it out.
    const auto [out, evidence] = run(r, u, 0.5f);
    ASSERT_EQ(evidence.candidates.size(), 1u) << ::testing::PrintToString(origins(evidence));
    EXPECT_EQ(evidence.candidates[0].basePhrase, "code");
    // "code" lacks one of the five letters of "xcode": 1 - 1/5 = 0.8.
    EXPECT_NEAR(evidence.candidates[0].similarity, 0.8f, 1e-6);
}

TEST_F(RescorerTest, WordsThatAlreadyAreTermsAreLeftAlone) {
    // "kubernetes" is the term up to case: never proposed. "kube" is the
    // alias of another term: never replaced by this one. An alias of this
    // term goes to the comparison with similarity 1 and the canonical text.
    const auto u = utterance(models, {{"kubernetes", "kubernetes"}, {"kube", "kube"}, {"zuru", "zuruduve"}});
    const auto r = rescorer({term(models, "Kubernetes"), term(models, "Kubectl", std::vector<std::string>{"kube"}),
                             term(models, "Zuruduve", std::vector<std::string>{"zuru"})},
                            config(false));
    const auto [out, evidence] = run(r, u);
    // The first word keeps its lower case: a match is left as it stands and not rewritten to the
    // term's spelling.
    EXPECT_EQ(out.text, "kubernetes kube Zuruduve");
    for (const auto& c : evidence.candidates) {
        EXPECT_NE(c.basePhrase, "kubernetes");
        // "kube" may still turn up as a candidate for Kubectl, the term that owns the alias.
        EXPECT_FALSE(c.basePhrase == "kube" && c.canonicalTerm != "Kubectl");
    }
    const auto* z = find(evidence, "zuru");
    ASSERT_NE(z, nullptr);
    EXPECT_EQ(z->canonicalTerm, "Zuruduve");
    EXPECT_EQ(z->matchedAlias, "zuru");
    // Against the term's text alone "zuru" would reach 1 - 4/8 = 0.5, under the 0.52 that run()
    // asks for. The alias is what lifts it to 1.
    EXPECT_FLOAT_EQ(z->similarity, 1.0f);
}

TEST_F(RescorerTest, TermsSkippedByTheTermCentricPass) {
    // One term has five words and the other two letters, under the least length of 3. The minimum
    // similarity of 0.1 below rules out a poor match as the reason for the empty list.
    const auto u = utterance(models, {{"one two three four five", "onetwothreefourfive"}, {"ab", "abc"}});
    const auto r = rescorer({term(models, "one two three four fives", std::vector<std::string>{"onetwo"}),
                             term(models, "ab")},
                            config(false));
    const auto [out, evidence] = run(r, u, 0.1f);
    EXPECT_TRUE(evidence.candidates.empty()) << ::testing::PrintToString(origins(evidence));
    EXPECT_FALSE(out.wasModified);
}

TEST_F(RescorerTest, SpotterRescueOnlyForSmallVocabularies) {
    const auto u = utterance(models, kDeploy);
    std::vector<CustomVocabularyTerm> terms{term(models, "Kubernetes")};
    for (const char* w : {"alpha", "bravo", "charlie", "delta", "echo", "foxtrot", "golf", "hotel", "india"})
        terms.push_back(term(models, w));
    EXPECT_EQ(run(rescorer(terms), u).output.text, "deploy to Kubernetes now");  // ten terms
    terms.push_back(term(models, "juliett"));
    // Audio and limits are unchanged, so the size of the vocabulary alone accounts for the other
    // result. The passes that remain do not turn the three words into the term.
    const auto [out, evidence] = run(rescorer(terms), u);  // eleven
    EXPECT_EQ(out.text, u.transcript);
    for (const auto& c : evidence.candidates) EXPECT_NE(c.origin, R::CandidateOrigin::spotterRescue);
}

TEST_F(RescorerTest, WordCentricPass) {
    auto r = rescorer({term(models, "Kubernetes"), term(models, "Sunflower")});
    // Has to come before run(), which then takes the word-centric path.
    VocabularyRescorerTestAccess::useBKTree(r);
    const auto u = utterance(models, {{"deploy", "deploy"}, {"cubernetes", "kubernetes"}, {"sun flower", "sunflower"}});
    const auto [out, evidence] = run(r, u);
    EXPECT_EQ(out.text, "deploy Kubernetes Sunflower");
    // The loop below would pass on an empty list, so this makes sure there is something to check.
    ASSERT_FALSE(evidence.candidates.empty());
    // The config leaves the rescue on, yet each candidate has to come from the word-centric pass.
    for (const auto& c : evidence.candidates) EXPECT_EQ(c.origin, R::CandidateOrigin::wordCentric);
}

TEST_F(RescorerTest, EmptyInputsLeaveTheTranscript) {
    const auto r = rescorer({term(models, "Kubernetes")});
    const auto u = utterance(models, kDeploy);
    const auto spot = spotter.spotKeywordsWithLogProbs(u.audio, r.vocabulary());
    // Without tokens the text comes back as it was given, double space included.
    const auto a = r.ctcTokenRescore("some  text", {}, spot.logProbs, spot.frameDuration, 4.5f, 0.5, 0.5f);
    EXPECT_EQ(a.text, "some  text");
    EXPECT_FALSE(a.wasModified);
    // Without log probabilities there is nothing to compare against, so the transcript stands.
    const auto b = r.ctcTokenRescore(u.transcript, u.tokens, {}, 0.08, 4.5f, 0.5, 0.5f);
    EXPECT_EQ(b.text, u.transcript);
    const auto e = r.ctcTokenEvaluateCandidates(u.transcript, u.tokens, {}, 0.08, 4.5f, 0.5, 0.5f);
    EXPECT_EQ(e.baseText, u.transcript);
    // The evaluation still lists the words of the transcript, though it has no candidates to
    // offer.
    EXPECT_EQ(e.baseWords.size(), 6u);
    EXPECT_TRUE(e.candidates.empty());
    // An empty vocabulary: the words joined with single spaces.
    auto spaced = u;
    // The double space shows which path is taken: here the text is rebuilt from its words, where
    // the cases above hand back their input.
    spaced.transcript = "deploy  to cooper net ease now";
    const auto none = rescorer({});
    EXPECT_EQ(run(none, spaced).output.text, "deploy to cooper net ease now");
}

TEST_F(RescorerTest, DebugLinesOnlyInDebugMode) {
    // In place before the first run, so that the check for silence covers it.
    testsupport::LogCapture logs;
    auto r = rescorer({term(models, "Kubernetes")});
    const auto u = utterance(models, kDeploy);
    run(r, u);
    EXPECT_FALSE(logs.contains("=== VocabularyRescorer", "VocabularyRescorer"));
    // Rescorer and utterance stay the same for the second run, so the new lines come from this
    // switch alone.
    VocabularyRescorerTestAccess::setDebugMode(r, true);
    run(r, u);
    EXPECT_TRUE(logs.contains("=== VocabularyRescorer (Constrained CTC - Term-Centric) ==="));
    EXPECT_TRUE(logs.contains("Final: deploy to Kubernetes now"));
    // The three escaped bytes are the arrow in UTF-8. The match stops before the score, which the
    // test leaves open.
    EXPECT_TRUE(logs.contains("[SPOTTER-RESCUE] 'cooper net ease' \xE2\x86\x92 'Kubernetes' spotter="));
    EXPECT_TRUE(logs.contains("==========================================="));
}
