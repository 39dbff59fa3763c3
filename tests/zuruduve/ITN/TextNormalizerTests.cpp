/*
 * Pins the normalizer's behaviour when no native engine is linked: text comes back byte for byte,
 * both availability flags are false, there is no version and the rule count stays 0. The shared
 * instance and a locally built one are held to the same pass-through. Adding a rule is observed
 * through two captures, one for structured log entries and one for the standard stream.
 */
#include <gtest/gtest.h>

#include "tests/support/LogCapture.hpp"
#include "tests/support/StandardStreamCapture.hpp"
#include "zuruduve/ITN/TextNormalizer.hpp"

using zuruduve::TextNormalizer;

TEST(TextNormalizer, EverythingPassesThrough) {
    auto& n = TextNormalizer::shared();
    EXPECT_EQ(&n, &TextNormalizer::shared());
    EXPECT_FALSE(n.isNativeAvailable());
    EXPECT_FALSE(n.isTnAvailable());
    EXPECT_EQ(n.version(), std::nullopt);
    EXPECT_EQ(n.ruleCount(), 0);
    // Mixed case, doubled spaces, a tab and blanks at both ends make trimming, case folding or
    // number rewriting show up as a mismatch.
    const std::string text = "  Twenty Three  dollars\tand FIVE cents ";
    EXPECT_EQ(n.normalize(text), text);
    EXPECT_EQ(n.normalizeSentence(text), text);
    EXPECT_EQ(n.normalizeSentence(text, 3), text);
    EXPECT_EQ(n.tnNormalize(text), text);
    EXPECT_EQ(n.tnNormalizeSentence(text), text);
    EXPECT_EQ(n.normalize(std::string()), "");
    EXPECT_FALSE(n.removeRule("twenty three"));
    n.clearRules();

    TextNormalizer other;
    EXPECT_EQ(other.normalize(text), text);
    EXPECT_FALSE(other.isNativeAvailable());
}

TEST(TextNormalizer, ResultIsReturnedUnchanged) {
    zuruduve::ASRResult r;
    r.text = "one two three";
    r.confidence = 0.9f;
    r.duration = 2.5;
    r.processingTime = 0.1;
    r.tokenTimings = std::vector<zuruduve::TokenTiming>{{"\xE2\x96\x81one", 12, 0.0, 0.32, 0.95f}};
    r.ctcAppliedTerms = std::vector<std::string>{"one"};
    EXPECT_EQ(TextNormalizer::shared().normalize(r), r);
}

TEST(TextNormalizer, AddRuleWarnsEachTimeAndKeepsNoRule) {
    testsupport::LogCapture log;
    testsupport::StandardStreamCapture err;
    auto& n = TextNormalizer::shared();
    n.addRule("gee pee tee", "GPT");
    n.addRule("ay eye", "AI");
    std::string text = err.text();
    EXPECT_EQ(n.ruleCount(), 0);
    auto entries = log.entries();
    ASSERT_EQ(entries.size(), 2u);
    for (const auto& e : entries) {
        EXPECT_EQ(e.level, zuruduve::AppLogger::Level::warning);
        EXPECT_EQ(e.category, "ITN");
        EXPECT_EQ(e.subsystem, "com.vuzudarad");
        EXPECT_EQ(e.message, "addRule ignored: NemoTextProcessing engine not linked");
    }
    // The match starts at the closing bracket, so whatever the line prints before the level stays
    // out of the comparison.
    EXPECT_NE(text.find("] [WARN] [Zuruduve.ITN] addRule ignored: NemoTextProcessing engine not linked\n"),
              std::string::npos);
}
