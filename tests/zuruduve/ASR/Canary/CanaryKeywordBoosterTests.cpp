// The keyword booster on planted CTC audio: presence, replacement at the
// similarity bounds, insertion by time, multi-word terms, candidates.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/CtcTestModels.hpp"
#include "tests/support/TempDirectory.hpp"
#include "tests/zuruduve/Download/HubFixture.hpp"
#include "zuruduve/ASR/Canary/CanaryKeywordBooster.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

using namespace zuruduve;
using testsupport::CtcTestModels;
namespace fs = std::filesystem;

namespace {

// The letter set padded to the 1024 pieces of the real model: the blank is 1024.
CtcTestModels realSizeVocabulary() {
    CtcTestModels::Options options;
    options.pieces = CtcTestModels().pieces();
    while (options.pieces.size() < 1024) options.pieces.push_back("<unused" + std::to_string(options.pieces.size()) + ">");
    return CtcTestModels(options);
}

CustomVocabularyContext vocabulary(const std::vector<std::string>& texts) {
    std::vector<CustomVocabularyTerm> terms;
    for (const auto& t : texts) terms.emplace_back(t);
    return CustomVocabularyContext(std::move(terms), 0.5f, -12.0f, 0.52f, 0.54f, 3);
}

constexpr float kMinScore = -3.0f;

struct BoosterTest : ::testing::Test {
    static void SetUpTestSuite() {
        dir = new testsupport::TempDirectory("canary-booster");
        writer = new CtcTestModels(realSizeVocabulary());
        writer->write(dir->path());
    }
    static void TearDownTestSuite() {
        delete writer;
        delete dir;
    }

    static CanaryKeywordBooster booster(float minSimilarity = 0.7f, bool insertOnMiss = true, float insertFloor = -3.0f,
                                        float maxSimilarity = CanaryKeywordBooster::defaultMaxSimilarity) {
        CtcKeywordSpotter spotter(CtcModels::loadDirect(dir->path(), CtcModelVariant::ctc110m),
                                  CanaryKeywordBooster::defaultBlankId);
        return CanaryKeywordBooster(std::move(spotter), CtcTokenizer::load(dir->path()), kMinScore, minSimilarity,
                                    maxSimilarity, insertOnMiss, insertFloor);
    }
    // `seconds` of silence with each (text, frame) spoken.
    static std::vector<float> audio(double seconds, const std::vector<std::pair<std::string, int>>& spoken) {
        std::vector<float> samples(static_cast<std::size_t>(seconds * 16000), 0.0f);
        for (const auto& [text, frame] : spoken) writer->plant(samples, writer->spell(text), frame);
        return samples;
    }

    static inline testsupport::TempDirectory* dir = nullptr;
    static inline CtcTestModels* writer = nullptr;
};

}  // namespace

TEST_F(BoosterTest, TheBlankIsTheLastClass) {
    EXPECT_EQ(writer->blankId(), 1024);
    const auto b = booster();
    EXPECT_EQ(b.spotter().blankId(), 1024);
    // Terms without CTC ids get the tokenizer's word-start encoding; others keep theirs.
    auto context = vocabulary({"kubernetes"});
    context.terms.emplace_back("other", 2.0f, std::vector<std::string>{"o"}, std::nullopt, std::vector<int>{7, 8});
    const auto filled = b.tokenized(context);
    ASSERT_EQ(filled.terms.size(), 2u);
    EXPECT_EQ(filled.terms[0].ctcTokenIds(), writer->spell("kubernetes"));
    EXPECT_EQ(filled.terms[1], context.terms[1]);
    EXPECT_EQ(filled.minTermLength, 3);
    EXPECT_EQ(filled.alpha, 0.5f);
    EXPECT_EQ(CanaryKeywordBooster::normalize("Hello, World! \u00C9t\u00E9 $5 \u00BFs\u00ED?"), "hello world \u00E9t\u00E9 $5 s\u00ED");
}

TEST_F(BoosterTest, NothingHeardLeavesTheTextAlone) {
    const auto r = booster().boost("  we use  kubernetis ", audio(2, {}), vocabulary({"kubernetes"}));
    EXPECT_EQ(r, (CanaryKeywordBooster::Result{"  we use  kubernetis ", {}, {}}));
}

TEST_F(BoosterTest, TermsAlreadyPresentAreNotWrittenAgain) {
    const auto b = booster();
    const auto r = b.boost(" we use  Kubernetes daily ", audio(3, {{"kubernetes", 5}}), vocabulary({"kubernetes"}));
    EXPECT_EQ(r, (CanaryKeywordBooster::Result{"we use Kubernetes daily", {"kubernetes"}, {}}));
    // Inside a longer word counts as present too.
    const auto c = b.boost("please concatenate them", audio(2, {{"cat", 5}}), vocabulary({"cat"}));
    EXPECT_EQ(c, (CanaryKeywordBooster::Result{"please concatenate them", {"cat"}, {}}));
    // An empty transcript has nowhere to put a term.
    EXPECT_EQ(b.boost("", audio(2, {{"cat", 5}}), vocabulary({"cat"})), (CanaryKeywordBooster::Result{"", {"cat"}, {}}));
}

TEST_F(BoosterTest, ReplacesTheMostSimilarRunWithinTheBounds) {
    const float similarity = VocabularyRescorer::stringSimilarity("kubernetis", "kubernetes");
    const auto heard = audio(3, {{"kubernetes", 5}});
    // Exactly the lower bound: replaced (punctuation does not count).
    EXPECT_EQ(booster(similarity).boost("we use kubernetis, daily", heard, vocabulary({"kubernetes"})),
              (CanaryKeywordBooster::Result{"we use kubernetes daily", {"kubernetes"}, {"kubernetes"}}));
    // Just below the lower bound: inserted instead.
    const auto below = booster(std::nextafter(similarity, 1.0f)).boost("we use kubernetis daily", heard,
                                                                      vocabulary({"kubernetes"}));
    EXPECT_EQ(below.applied, std::vector<std::string>{"kubernetes"});
    EXPECT_NE(below.text.find("kubernetis"), std::string::npos);
    // At the upper bound the words already stand for the term: neither replaced nor inserted.
    EXPECT_EQ(booster(0.5f, true, -3.0f, similarity).boost("we use kubernetis daily", heard, vocabulary({"kubernetes"})),
              (CanaryKeywordBooster::Result{"we use kubernetis daily", {"kubernetes"}, {}}));
}

TEST_F(BoosterTest, InsertsWhereTheTermWasHeard) {
    const std::string ten = "one two three four five six seven eight nine ten";
    // 5 s of audio, heard at about 2.55 s: 0.51 of ten words is before word 6.
    const auto r = booster().boost(ten, audio(5, {{"zuruduve", 32}}), vocabulary({"zuruduve"}));
    EXPECT_EQ(r.text, "one two three four five zuruduve six seven eight nine ten");
    EXPECT_EQ(r.applied, std::vector<std::string>{"zuruduve"});
    // 2 s, heard at about 0.8 s: 0.4 of four words rounds to 2, before the third word.
    EXPECT_EQ(booster().boost("alpha beta gamma delta", audio(2, {{"zuruduve", 10}}), vocabulary({"zuruduve"})).text,
              "alpha beta zuruduve gamma delta");
    // Heard at the start: before the first word; at the very end: after the last.
    EXPECT_EQ(booster().boost("alpha beta", audio(2.56, {{"cat", 0}}), vocabulary({"cat"})).text, "cat alpha beta");
    EXPECT_EQ(booster().boost("alpha beta", audio(2.56, {{"cat", 25}}), vocabulary({"cat"})).text, "alpha beta cat");
    // Insertion off, or a score under its floor: nothing changes.
    EXPECT_EQ(booster(0.7f, false).boost(ten, audio(5, {{"zuruduve", 32}}), vocabulary({"zuruduve"})).applied,
              std::vector<std::string>{});
    EXPECT_EQ(booster(0.7f, true, 0.5f).boost(ten, audio(5, {{"zuruduve", 32}}), vocabulary({"zuruduve"})).text, ten);
}

TEST_F(BoosterTest, MultiWordTermsAndCandidates) {
    const auto b = booster(0.7f, false);
    EXPECT_EQ(b.boost("i love new yorc city", audio(3, {{"new york", 5}}), vocabulary({"new york"})),
              (CanaryKeywordBooster::Result{"i love new york city", {"new york"}, {"new york"}}));
    EXPECT_EQ(b.boost("newyorc", audio(3, {{"new york", 5}}), vocabulary({"new york"})).text, "newyorc");
    // Two spellings of one term share one candidate (the first of equal scores).
    const auto shared = b.boost("we use kubernetis", audio(3, {{"kubernetes", 5}}), vocabulary({"Kubernetes", "kubernetes"}));
    EXPECT_EQ(shared, (CanaryKeywordBooster::Result{"we use Kubernetes", {"Kubernetes"}, {"Kubernetes"}}));
    // Detected terms in code-point order; the longer term is written first.
    const auto both = booster().boost("zuruduwe and apple pie", audio(5, {{"apple", 2}, {"zuruduve", 15}, {"apple pie", 35}}),
                                      vocabulary({"apple", "Zuruduve", "apple pie"}));
    EXPECT_EQ(both.detected, (std::vector<std::string>{"Zuruduve", "apple", "apple pie"}));
    EXPECT_EQ(both.applied, (std::vector<std::string>{"Zuruduve"}));
    EXPECT_EQ(both.text, "Zuruduve and apple pie");
}

struct BoosterHubTest : hubtest::HubTest {};

TEST_F(BoosterHubTest, LoadsTheSmallCtcModelFromTheHub) {
    env.set("XDG_DATA_HOME", (tmp / "data").string());
    const auto writer = realSizeVocabulary();
    publishFolder("Vuzudarad/parakeet-ctc-110m-coreml", writer.write(tmp / "staged"));
    const auto b = CanaryKeywordBooster::load(-3.0f, 0.7f, true, -4.0f);
    EXPECT_EQ(b.spotter().blankId(), 1024);
    EXPECT_EQ(b.maxSimilarity(), 0.97f);
    EXPECT_EQ(b.minScore(), -3.0f);
    EXPECT_EQ(b.minSimilarity(), 0.7f);
    EXPECT_TRUE(b.insertOnMiss());
    EXPECT_EQ(b.insertScoreFloor(), -4.0f);
    std::vector<float> samples(32000, 0.0f);
    writer.plant(samples, writer.spell("kubernetes"), 3);
    EXPECT_EQ(b.boost("we use kubernetis", samples, vocabulary({"kubernetes"})).text, "we use kubernetes");
}
