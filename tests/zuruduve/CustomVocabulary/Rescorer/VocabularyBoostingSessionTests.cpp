/*
 * Runs a vocabulary boosting session from end to end over small models and synthetic utterances,
 * in which the transcript and the words the audio says can differ. Each utterance supplies a
 * transcript, timed tokens and audio to rescore. The result is empty when no term was heard or the
 * work failed; otherwise it holds the text, whether it was modified, and the terms detected. The
 * fixture puts the model files in the default folder first, because constructing a session reads
 * the tokenizer from there. Captured log lines show what a session did where its result alone
 * cannot.
 */
#include <gtest/gtest.h>

#include <random>

#include "platform/ml/MLModel.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/zuruduve/CustomVocabulary/Rescorer/RescorerFixture.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyBoostingSession.hpp"

using namespace rescorertest;
using R = VocabularyRescorer;

namespace {

// The session finds its tokenizer in the models' default folder.
struct SessionTest : RescorerTest {
    testsupport::ScopedEnvironment env;
    testsupport::LogCapture logs;
    void SetUp() override {
        // The variable must be set before defaultCacheDirectory is called, so that the files
        // written here and the tokenizer a session loads later lie in the same folder, below the
        // test's own directory.
        env.set("XDG_DATA_HOME", (dir.path() / "data").string());
        models.write(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m));
    }
    // Without a configuration the session is given nullopt and picks its own; a test passes one
    // only where the thresholds matter.
    VocabularyBoostingSession session(std::vector<CustomVocabularyTerm> terms,
                                      std::optional<R::Config> c = std::nullopt) {
        return VocabularyBoostingSession(vocabulary(std::move(terms)), set, c);
    }
};

// Each pair is what the transcript says and what the audio says. Only the third differs: the
// recogniser wrote "cooper net ease" where "kubernetes" was spoken.
const std::vector<Segment> kDeployUtterance{{"deploy", "deploy"}, {"to", "to"}, {"cooper net ease", "kubernetes"}, {"now", "now"}};

// Lower-case pseudo-words that are not close to any word of the tests.
std::vector<std::string> pseudoWords(std::size_t n) {
    // The fixed seed matters: mt19937 gives the same sequence on each platform, so the
    // thousand-term test sees the same vocabulary on every run.
    std::mt19937 rng(17);
    // Neighbouring words also appear joined, such as "tocooper", because the rescorer compares
    // joined spans with the terms. A filler word close to such a join could cause a replacement
    // the test does not expect.
    const std::vector<std::string> avoid{
        "deploy",   "to",           "cooper",        "net",          "ease",           "now",
        "cubernetes", "kubernetes", "deployto",      "tocubernetes", "cubernetesnow",  "deploytocubernetes",
        "tocubernetesnow", "tocooper", "coopernet",  "netease",      "easenow",        "deploytocooper",
        "tocoopernet", "coopernetease", "neteasenow"};
    std::vector<std::string> out;
    while (out.size() < n) {
        std::string w;
        // Lengths run from 5 to 10 letters. The 0.45 limit below stays well under the 0.6 floor
        // used for long lists, so no filler word can match.
        const std::size_t len = 5 + rng() % 6;
        for (std::size_t i = 0; i < len; ++i) w += static_cast<char>('a' + rng() % 26);
        bool close = false;
        for (const auto& a : avoid) close = close || R::stringSimilarity(w, a) >= 0.45f;
        if (!close) out.push_back(w);
    }
    return out;
}

}  // namespace

TEST_F(SessionTest, DeployToCooperNetEaseNowEndToEnd) {
    // Terms as a list file gives them: no token ids yet.
    auto s = session({CustomVocabularyTerm("Kubernetes")});
    ASSERT_EQ(s.vocabulary().terms.size(), 1u);
    // The ids are those of the lower-case spelling, although the term keeps its capital for the
    // replacement text.
    EXPECT_EQ(s.vocabulary().terms[0].ctcTokenIds(), models.spell("kubernetes"));
    EXPECT_TRUE(logs.contains("Tokenized 1 vocabulary term(s) with the CTC tokenizer", "VocabBoosting"));

    const auto u = utterance(models, kDeployUtterance);
    const auto out = s.rescore(u.transcript, u.tokens, u.audio);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->text, "deploy to Kubernetes now");
    EXPECT_TRUE(out->wasModified);
    EXPECT_EQ(out->detectedTerms, std::vector<std::string>{"Kubernetes"});
    ASSERT_EQ(out->replacements.size(), 1u);
    EXPECT_EQ(out->replacements[0].originalWord, "cooper net ease");
    EXPECT_TRUE(logs.contains("Vocabulary rescoring applied 1 replacement(s)"));
    EXPECT_TRUE(logs.contains("  'cooper net ease' \xE2\x86\x92 'Kubernetes'"));
}

TEST_F(SessionTest, TheTranscriptIsKeptOutsideTheReplacement) {
    auto s = session({CustomVocabularyTerm("Kubernetes")});
    // Punctuation carried by the tokens.
    auto u = utterance(models, kDeployUtterance);
    // The utterance has a token for each word, so index 0 is "deploy" and index 5 is "now";
    // transcript and tokens are changed together to keep them in step.
    u.transcript = "Deploy to cooper net ease now.";
    u.tokens[0].token = " Deploy";
    u.tokens[5].token = " now.";
    auto out = s.rescore(u.transcript, u.tokens, u.audio);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->text, "Deploy to Kubernetes now.");
    // An inverse-text-normalised transcript: its numbers are not what the
    // tokens spell, and rebuilding from the tokens would undo them.
    auto itn = utterance(models, {{"Deploy", "deploy"}, {"to", "to"}, {"cooper net ease", "kubernetes"},
                                  {"at five p m", "at five p m"}});
    itn.transcript = "Deploy to cooper net ease at 5 p.m.";
    out = s.rescore(itn.transcript, itn.tokens, itn.audio);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->text, "Deploy to Kubernetes at 5 p.m.");
}

TEST_F(SessionTest, NothingReplacedButTheTermWasHeard) {
    // The inverse-text-normalised configuration asks 0.5 of a rescued span.
    auto s = session({CustomVocabularyTerm("Kubernetes")}, VocabularyBoostingSession::itnDefaultConfig());
    // The default configuration replaces this same utterance in the end-to-end test, so the
    // stricter floor is what holds the replacement back here.
    const auto u = utterance(models, kDeployUtterance);
    // The two trailing spaces would be lost if the text were joined again from the words, so they
    // show that the input itself comes back.
    const auto out = s.rescore(u.transcript + "  ", u.tokens, u.audio);
    ASSERT_TRUE(out);
    EXPECT_FALSE(out->wasModified);
    EXPECT_EQ(out->text, u.transcript + "  ");  // the input, unchanged
    EXPECT_EQ(out->detectedTerms, std::vector<std::string>{"Kubernetes"});
}

TEST_F(SessionTest, NothingHeardNothingReturned) {
    auto s = session({CustomVocabularyTerm("Kubernetes")});
    auto segments = kDeployUtterance;
    // Audio and transcript now agree, so there is no "Kubernetes" to detect. That gives an empty
    // result, unlike the test above, where a detected term gives a result even without a
    // replacement.
    segments[2].heard = "cooper net ease";
    const auto u = utterance(models, segments);
    EXPECT_FALSE(s.rescore(u.transcript, u.tokens, u.audio));
    // Empty timings or audio: nothing, without running the models.
    EXPECT_FALSE(s.rescore(u.transcript, {}, u.audio));
    EXPECT_FALSE(s.rescore(u.transcript, u.tokens, {}));
}

TEST_F(SessionTest, MultiWordAndCompoundTerms) {
    auto s = session({CustomVocabularyTerm("New York"), CustomVocabularyTerm("Sunflower")});
    // Two span shapes in one pass: "knew york" is two words for a two-word term, while "sun
    // flower" is two words that shrink to one. The second replacement must still land correctly
    // after the first.
    const auto u = utterance(models, {{"flying", "flying"}, {"to", "to"}, {"knew york", "new york"}, {"for", "for"},
                                      {"the", "the"}, {"sun flower", "sunflower"}, {"fair", "fair"}});
    const auto out = s.rescore(u.transcript, u.tokens, u.audio);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->text, "flying to New York for the Sunflower fair");
    EXPECT_EQ(out->detectedTerms, (std::vector<std::string>{"New York", "Sunflower"}));
}

TEST_F(SessionTest, AThousandTerms) {
    std::vector<CustomVocabularyTerm> terms;
    for (const auto& w : pseudoWords(999)) terms.emplace_back(w);
    terms.emplace_back("Kubernetes");
    auto s = session(terms);
    EXPECT_EQ(s.vocabulary().terms.size(), 1000u);
    // One substitution in ten letters gives 1 - 1/10 = 0.9, so this word is found by similarity
    // alone.
    const auto u = utterance(models, {{"deploy", "deploy"}, {"to", "to"}, {"cubernetes", "kubernetes"}, {"now", "now"}});
    const auto out = s.rescore(u.transcript, u.tokens, u.audio);
    ASSERT_TRUE(out);
    // Over 100 terms the similarity floor is 0.6: "cubernetes" (0.9) passes;
    // no spotter rescue runs for such a list.
    EXPECT_EQ(out->text, "deploy to Kubernetes now");
    EXPECT_EQ(out->detectedTerms, std::vector<std::string>{"Kubernetes"});
    // The three-word span that only the rescue could fix stays.
    const auto kept = utterance(models, kDeployUtterance);
    const auto none = s.rescore(kept.transcript, kept.tokens, kept.audio);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->wasModified);
    EXPECT_EQ(none->text, kept.transcript);
}

TEST_F(SessionTest, TermsWithIdsNeedNoTokenizing) {
    auto s = session({term(models, "Kubernetes")});
    // Check this before the next session is built, since that one does tokenise and would log into
    // the same capture.
    EXPECT_FALSE(logs.contains("Tokenized "));
    // A term with tokenIds but no ctcTokenIds is tokenised and keeps them.
    auto t = session({CustomVocabularyTerm("Zuruduve", 2.0f, std::nullopt, std::vector<int>{7, 8})});
    ASSERT_EQ(t.vocabulary().terms.size(), 1u);
    EXPECT_EQ(t.vocabulary().terms[0].tokenIds(), (std::vector<int>{7, 8}));
    EXPECT_EQ(t.vocabulary().terms[0].ctcTokenIds(), models.spell("zuruduve"));
    EXPECT_EQ(t.vocabulary().terms[0].weight(), 2.0f);
}

TEST_F(SessionTest, NoUsableTermsIsNotAnError) {
    auto s = session({});
    EXPECT_TRUE(logs.contains("Vocabulary boosting configured with no usable terms; rescoring will be a no-op"));
    const auto u = utterance(models, kDeployUtterance);
    EXPECT_FALSE(s.rescore(u.transcript, u.tokens, u.audio));
}

TEST_F(SessionTest, DetectedTermsOnceIgnoringCaseInTimeOrder) {
    // Two terms differ only in case and are heard at the same place, so only the first spelling is
    // reported. The list starts with "zuruduve" but the audio starts with "kubernetes", which
    // tells time order from list order.
    auto s = session({term(models, "zuruduve"), term(models, "Kubernetes"), term(models, "ZURUDUVE")});
    const auto u = utterance(models, {{"kubernetes", "kubernetes"}, {"and", "and"}, {"zuruduve", "zuruduve"}});
    const auto out = s.rescore(u.transcript, u.tokens, u.audio);
    ASSERT_TRUE(out);
    // The transcript's lower-case "kubernetes" is left alone although the term has a capital: a
    // difference in case alone does not cause a replacement.
    EXPECT_FALSE(out->wasModified);
    EXPECT_EQ(out->detectedTerms, (std::vector<std::string>{"Kubernetes", "zuruduve"}));
}

TEST_F(SessionTest, SpotterFailureIsLoggedAndGivesNothing) {
    // A mel model without the features output.
    testsupport::ModelWriter w;
    auto audio = w.input("audio", "fp32", {1, 240000});
    w.input("audio_length", "int32", {1});
    // The model loads and runs, but its output is called "other", so the failure comes only when
    // rescoring looks for the features. The session must turn that error into a log line and an
    // empty result, not let it escape.
    w.output(w.op("identity", {{"x", audio}}, "fp32", {1, 240000}, "other"));
    CtcModels broken(ml::MLModel::load(w.write(dir.path() / "bad.mlmodelc")), set.encoder, set.configuration,
                     set.vocabulary, set.variant);
    VocabularyBoostingSession s(vocabulary({term(models, "Kubernetes")}), broken);
    const auto u = utterance(models, kDeployUtterance);
    EXPECT_FALSE(s.rescore(u.transcript, u.tokens, u.audio));
    EXPECT_TRUE(logs.contains("Vocabulary rescoring failed: ASR processing failed: Missing melspectrogram_features"));
}

TEST_F(SessionTest, ConstructionFailsWithoutATokenizer) {
    // SetUp wrote the complete folder, so the tokenizer is the only thing missing. Both kinds of
    // term are tried because one with ids skips the tokenising step and could otherwise hide the
    // error. Unlike a failure during rescoring, this one reaches the caller.
    std::filesystem::remove(CtcModels::defaultCacheDirectory(CtcModelVariant::ctc110m) / "tokenizer.json");
    EXPECT_THROW(session({CustomVocabularyTerm("Kubernetes")}), CtcTokenizer::Error);
    EXPECT_THROW(session({term(models, "Kubernetes")}), CtcTokenizer::Error);  // the rescorer's own load
}
