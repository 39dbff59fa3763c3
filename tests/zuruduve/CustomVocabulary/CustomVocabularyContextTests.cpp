/*
 * Pins down how vocabulary terms are built, encoded and read from disk. The first tests build
 * terms and configs in memory and compare them with JSON strings. The fixture tests write raw
 * bytes to a temporary file, load it through the JSON loader, the line loader or the one that
 * picks between them, and then compare term texts, settings and captured warnings. The log capture
 * lives as long as the fixture, so the warnings of several loads in one test add up.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/system/Error.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyConfig.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"

using zuruduve::CustomVocabularyConfig;
using zuruduve::CustomVocabularyContext;
using zuruduve::CustomVocabularyTerm;
using Strings = std::vector<std::string>;

namespace {

class TermListTest : public ::testing::Test {
protected:
    // Returns the path so that a call can be nested straight into a loader. The default name is
    // shared, so a second write in the same test targets the same path, and each file has to be
    // loaded before the next one is written.
    std::filesystem::path write(const std::string& bytes, const std::string& name = "terms.txt") {
        auto p = dir / name;
        testsupport::writeFile(p, bytes);
        return p;
    }
    // Keeps the order of capture, which JsonLoadSanitisesAndWarns compares exactly. The filter on
    // category and level stops other log output from upsetting that comparison.
    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (const auto& e : logs.entries())
            if (e.category == "CustomVocabulary" && e.level == zuruduve::AppLogger::Level::warning)
                out.push_back(e.message);
        return out;
    }
    static Strings texts(const CustomVocabularyContext& c) {
        Strings out;
        for (const auto& t : c.terms) out.push_back(t.text());
        return out;
    }
    // The floats are compared exactly, so the loader has to hand over these very values when a
    // file sets none of them.
    static void expectDefaults(const CustomVocabularyContext& c) {
        EXPECT_EQ(c.alpha, 0.5f);
        EXPECT_EQ(c.minCtcScore, -12.0f);
        EXPECT_EQ(c.minSimilarity, 0.52f);
        EXPECT_EQ(c.minCombinedConfidence, 0.54f);
        EXPECT_EQ(c.minTermLength, 3);
    }

    // Declared before the log capture, so it is destroyed after it. GoogleTest builds a new
    // fixture for each test, so files and log entries do not carry over between tests.
    testsupport::TempDirectory dir{"vocab-terms"};
    testsupport::LogCapture logs;
};

TEST(CustomVocabularyTerm, ClampsMinSimilarityButNotWeight) {
    // The sixth argument is held to the range 0 to 1: 1.7 becomes 1.0, -0.2 becomes 0.0 and 0.25
    // stays as it is.
    EXPECT_EQ(CustomVocabularyTerm("a", -3.0f, {}, {}, {}, 1.7f).minSimilarity(), 1.0f);
    EXPECT_EQ(CustomVocabularyTerm("a", {}, {}, {}, {}, -0.2f).minSimilarity(), 0.0f);
    // NaN fails every ordered comparison, so what a clamp makes of it depends on how the clamp is
    // written. The rule here is that it becomes 0.
    EXPECT_EQ(CustomVocabularyTerm("a", {}, {}, {}, {}, std::numeric_limits<float>::quiet_NaN()).minSimilarity(), 0.0f);
    EXPECT_EQ(CustomVocabularyTerm("a", {}, {}, {}, {}, 0.25f).minSimilarity(), 0.25f);
    // Absent stays absent and does not turn into 0, so a term without its own minimum can be told
    // from one whose minimum is zero.
    EXPECT_FALSE(CustomVocabularyTerm("a").minSimilarity().has_value());
    EXPECT_EQ(CustomVocabularyTerm("a", -3.0f).weight(), -3.0f);
}

TEST(CustomVocabularyTerm, LowercasesWithFullUnicodeMapping) {
    // É takes two bytes in UTF-8, so lowering ASCII bytes one at a time would miss it. ß is lower
    // case already and must survive.
    EXPECT_EQ(CustomVocabularyTerm("ÉCOLE Straße").textLowercased(), "école straße");
    // Greek has a separate final form of sigma, ς, but the last letter is expected as σ like the
    // first: the mapping ignores the position in the word.
    EXPECT_EQ(CustomVocabularyTerm("ΣΟΦΟΣ").textLowercased(), "σοφος");
}

TEST(CustomVocabularyTerm, JsonDecodingTreatsNullAsAbsentAndIgnoresUnknownKeys) {
    // Decoding ends in the same clamp as the constructor, hence 1.7 gives 1.0 below. The
    // lower-cased text is derived from the text and needs no key of its own.
    auto t = CustomVocabularyTerm::fromJsonString(
        R"({"text":"Zuruduve","weight":null,"aliases":["zuru duve"],"tokenIds":[4,5],"extra":{"x":1},"minSimilarity":1.7})");
    EXPECT_EQ(t.text(), "Zuruduve");
    EXPECT_FALSE(t.weight());
    EXPECT_EQ(t.aliases(), Strings{"zuru duve"});
    EXPECT_EQ(t.tokenIds(), (std::vector<int>{4, 5}));
    EXPECT_FALSE(t.ctcTokenIds());
    EXPECT_EQ(t.minSimilarity(), 1.0f);
    EXPECT_EQ(t.textLowercased(), "zuruduve");
}

TEST(CustomVocabularyTerm, JsonDecodingRejectsWrongTypes) {
    // Besides plain type errors, the list holds a missing text, a fractional token id, an id too
    // large for a 32-bit int, an array at the top level and a weight of 1e300, which fits a double
    // but not a float.
    const char* bad[] = {
        R"({"weight":1})",            R"({"text":3})",          R"({"text":"a","weight":"x"})",
        R"({"text":"a","aliases":"b"})", R"({"text":"a","aliases":[1]})", R"({"text":"a","tokenIds":[1.5]})",
        R"({"text":"a","ctcTokenIds":[99999999999]})", R"(["a"])", R"({"text":"a","weight":1e300})",
        R"({"text":"a","weight":1e999})",  // beyond a double: the parser's own range error
    };
    for (const char* json : bad) EXPECT_THROW(CustomVocabularyTerm::fromJsonString(json), zuruduve::Error) << json;
}

TEST(CustomVocabularyTerm, JsonEncodingWritesPresentFieldsInOrder) {
    CustomVocabularyTerm full("Zuruduve", 10.0f, Strings{"zuru"}, std::vector<int>{1, 2}, std::vector<int>{3},
                              0.52f);
    // A whole number keeps its decimal point (10.0), and 0.52f is written in short form, not as
    // the 0.51999998 it becomes when widened to double.
    EXPECT_EQ(full.toJsonString(),
              R"({"text":"Zuruduve","weight":10.0,"aliases":["zuru"],"tokenIds":[1,2],"ctcTokenIds":[3],"minSimilarity":0.52})");
    // Absent fields leave no key behind, not even a null, and the slash is not escaped.
    EXPECT_EQ(CustomVocabularyTerm("a/b").toJsonString(), R"({"text":"a/b"})");
    EXPECT_EQ(CustomVocabularyTerm::fromJsonString(full.toJsonString()), full);
}

TEST(CustomVocabularyConfig, EncodingOrderAndRoundTrip) {
    CustomVocabularyConfig config;
    config.terms.emplace_back("One");
    config.minSimilarity = 0.6f;
    config.minTermLength = 4;
    // alpha is still unset here, so the output starts with the terms.
    EXPECT_EQ(config.toJsonString(), R"({"terms":[{"text":"One"}],"minSimilarity":0.6,"minTermLength":4})");
    config.alpha = 0.25f;
    // The text {"alpha":0.25,"terms": is 22 characters long, so this shows that alpha comes before
    // the terms although it was set last.
    EXPECT_EQ(config.toJsonString().substr(0, 22), R"({"alpha":0.25,"terms":)");
    EXPECT_EQ(CustomVocabularyConfig::fromJsonString(config.toJsonString()), config);
    // The terms are required and must be an array. Optional settings are checked for type as well,
    // so a quoted number is refused.
    EXPECT_THROW(CustomVocabularyConfig::fromJsonString(R"({"alpha":1})"), zuruduve::Error);
    EXPECT_THROW(CustomVocabularyConfig::fromJsonString(R"({"terms":{}})"), zuruduve::Error);
    EXPECT_THROW(CustomVocabularyConfig::fromJsonString(R"({"terms":[],"minTermLength":"3"})"), zuruduve::Error);
}

TEST_F(TermListTest, EmptyAndBlankFilesGiveNoTermsWithDefaults) {
    // No bytes, blanks alone and a comment alone are all valid input, not errors.
    for (const char* content : {"", " \t\r\n\r\n  ", "\n\n# only a comment\n"}) {
        auto c = CustomVocabularyContext::loadVocabularyFile(write(content));
        EXPECT_TRUE(c.terms.empty()) << content;
        expectDefaults(c);
    }
}

TEST_F(TermListTest, FormatIsChosenByFirstNonBlankByte) {
    auto json = CustomVocabularyContext::loadVocabularyFile(write("\n\r\n \t{\"terms\":[{\"text\":\"Alpha\"}]}"));
    EXPECT_EQ(texts(json), Strings{"Alpha"});
    EXPECT_FALSE(json.terms[0].weight());  // JSON leaves weight absent

    // A brace on a later line does not matter: the first non-blank byte is the A of Alpha, so the
    // second line becomes a term with its braces.
    auto lines = CustomVocabularyContext::loadVocabularyFile(write("Alpha\n{not json}\n"));
    EXPECT_EQ(texts(lines), (Strings{"Alpha", "{not json}"}));
    EXPECT_EQ(lines.terms[0].weight(), 10.0f);
}

TEST_F(TermListTest, ByteOrderMarkBeforeJsonIsSkipped) {
    // The mark is not white space, so it has to be passed over before the search for the first
    // non-blank byte. Otherwise the brace would not be that byte.
    auto c = CustomVocabularyContext::loadVocabularyFile(
        write("\xEF\xBB\xBF\n{\"terms\":[{\"text\":\"Alpha\"}],\"alpha\":0.75}"));
    EXPECT_EQ(texts(c), Strings{"Alpha"});
    EXPECT_EQ(c.alpha, 0.75f);
    EXPECT_EQ(CustomVocabularyContext::load(write("\xEF\xBB\xBF{\"terms\":[]}")).terms.size(), 0u);
}

TEST_F(TermListTest, ByteOrderMarkBeforeLineFormatIsNotPartOfTheFirstTerm) {
    // The literal is split after the mark because a hex escape takes in every hex digit that
    // follows, and the A of Alpha is one. If the mark were kept, the first text would carry three
    // extra bytes and not match.
    auto c = CustomVocabularyContext::loadVocabularyFile(write("\xEF\xBB\xBF" "Alpha\nBeta\n"));
    EXPECT_EQ(texts(c), (Strings{"Alpha", "Beta"}));
}

TEST_F(TermListTest, LineFormatTable) {
    struct Case {
        const char* line;
        std::optional<std::string> term;  // absent: the line gives nothing
        std::optional<Strings> aliases;
    };
    // The first colon ends the term, so "a: b: c" has the one alias "b: c", and a line with
    // nothing before the colon is dropped. Aliases are split at commas and trimmed, blank ones go
    // and duplicates stay; if none remains the list is absent, not empty. A # starts a comment
    // just where it is the first non-blank character. Tabs inside a text are removed, not turned
    // into spaces.
    const Case cases[] = {
        {"Kubernetes", "Kubernetes", std::nullopt},
        {"  Kubernetes \t", "Kubernetes", std::nullopt},
        {"Zuruduve: zuru duve, zurudoove", "Zuruduve", Strings{"zuru duve", "zurudoove"}},
        {"Ends with colon:", "Ends with colon", std::nullopt},
        {":starts with colon", std::nullopt, std::nullopt},
        {"a: b: c", "a", Strings{"b: c"}},
        {"x: , ,y,,  \t ,", "x", Strings{"y"}},
        {"dup: same, same", "dup", Strings{"same", "same"}},
        {"# a comment", std::nullopt, std::nullopt},
        {"   # an indented comment", std::nullopt, std::nullopt},
        {"C# sharp", "C# sharp", std::nullopt},
        {"\t", std::nullopt, std::nullopt},
        {"  : a", std::nullopt, std::nullopt},
        {"tab\tinside: ok", "tabinside", Strings{"ok"}},
        {"alias\tjoin: a\tb", "aliasjoin", Strings{"ab"}},
    };
    for (const auto& c : cases) {
        auto ctx = CustomVocabularyContext::loadFromSimpleFormat(write(std::string(c.line) + "\n"));
        if (!c.term) {
            EXPECT_TRUE(ctx.terms.empty()) << c.line;
            continue;
        }
        // Ends the test on a wrong count, since the next line reads the first element.
        ASSERT_EQ(ctx.terms.size(), 1u) << c.line;
        const auto& t = ctx.terms[0];
        EXPECT_EQ(t.text(), *c.term) << c.line;
        EXPECT_EQ(t.aliases(), c.aliases) << c.line;
        EXPECT_EQ(t.weight(), 10.0f);
        EXPECT_FALSE(t.tokenIds());
        EXPECT_FALSE(t.ctcTokenIds());
        EXPECT_FALSE(t.minSimilarity());
    }
    EXPECT_TRUE(warnings().empty()) << "the line format logs nothing";
}

TEST_F(TermListTest, LineFormatSplitsAtEveryLineBreak) {
    // Covers line feed, carriage return, the two together, vertical tab, form feed, U+0085, U+2028
    // and U+2029. A blank line gives no term, so nine texts are expected however the pair is
    // counted.
    std::string content = "a\nb\rc\r\nd\ve\ff\xC2\x85g\xE2\x80\xA8h\xE2\x80\xA9i";
    auto c = CustomVocabularyContext::loadFromSimpleFormat(write(content));
    EXPECT_EQ(texts(c), (Strings{"a", "b", "c", "d", "e", "f", "g", "h", "i"}));
    expectDefaults(c);
}

TEST_F(TermListTest, LineFormatKeepsDuplicateTermsInOrder) {
    // Nothing is merged: the second Beta and the alpha that differs only in case are entries of
    // their own.
    auto c = CustomVocabularyContext::loadFromSimpleFormat(write("Beta\nAlpha\nBeta\n\n\nalpha\n"));
    EXPECT_EQ(texts(c), (Strings{"Beta", "Alpha", "Beta", "alpha"}));
}

TEST_F(TermListTest, LineFormatRejectsInvalidUtf8) {
    // The bytes FF and FE cannot occur in UTF-8. They fail the whole load, so the good first line
    // is not returned either.
    EXPECT_THROW(CustomVocabularyContext::loadFromSimpleFormat(write("good\nbad \xFF\xFE\n")), zuruduve::Error);
}

TEST_F(TermListTest, MissingFileThrows) {
    EXPECT_THROW(CustomVocabularyContext::loadVocabularyFile(dir / "absent.txt"), zuruduve::Error);
    EXPECT_THROW(CustomVocabularyContext::load(dir / "absent.json"), zuruduve::Error);
    // A directory exists but has no bytes to read; it must throw and not pass for an empty list.
    EXPECT_THROW(CustomVocabularyContext::loadFromSimpleFormat(dir.path()), zuruduve::Error);
}

TEST_F(TermListTest, JsonLoadSanitisesAndWarns) {
    auto c = CustomVocabularyContext::load(write(R"({"terms":[
        {"text":"\t"},
        {"text":"Café"},
        {"text":"R2D2"},
        {"text":"rock-n-roll"},
        {"text":"O'Brien"},
        {"text":"a\tb"},
        {"text":"no\u00A0break"},
        {"text":"ctl\u0001x"},
        {"text":"", "aliases":["x"]}
    ]})", "terms.json"));
    // The tab is cut out of "a\tb", while U+00A0 and U+0001 stay. The two entries left without
    // text are dropped.
    EXPECT_EQ(texts(c), (Strings{"Café", "R2D2", "rock-n-roll", "O'Brien", "ab", "no\u00A0break", "ctl\x01" "x"}));
    // Warnings quote the text as it was before cleaning, and all reasons for one term share a
    // line. A lone tab gives two lines, an empty text just the skip. Hyphen, apostrophe and
    // no-break space draw no warning.
    EXPECT_EQ(warnings(), (Strings{
                              "Term '\t': contains control characters",
                              "Term '\t' is empty after sanitization, skipping",
                              "Term 'Café': contains diacritics - consider adding ASCII alias",
                              "Term 'R2D2': contains numbers, contains unusual characters",
                              "Term 'a\tb': contains control characters",
                              "Term 'ctl\x01" "x': contains control characters, contains unusual characters",
                              "Term '' is empty after sanitization, skipping",
                          }));
}

TEST_F(TermListTest, JsonLoadCleansAliasesAndKeepsDecodedFields) {
    auto c = CustomVocabularyContext::load(write(R"({
        "alpha": 0.8, "minCtcScore": -9.5, "minSimilarity": 0.6, "minCombinedConfidence": 0.7, "minTermLength": 5,
        "terms":[
          {"text":"Alpha","weight":-2,"aliases":["\t","al\u00ADpha","  "],"tokenIds":[1,2],"ctcTokenIds":[3],"minSimilarity":-0.2},
          {"text":"Beta","aliases":["\n"],"minSimilarity":1.7},
          {"text":"Gamma","aliases":[]}
        ]})", "terms.json"));
    ASSERT_EQ(c.terms.size(), 3u);
    const auto& a = c.terms[0];
    EXPECT_EQ(a.weight(), -2.0f);
    // The tab alias shrinks to nothing and is dropped, but the two spaces stay, because cleaning
    // does not trim.
    EXPECT_EQ(a.aliases(), (Strings{"al\u00ADpha", "  "}));  // soft hyphen is a format control, not white space
    EXPECT_EQ(a.tokenIds(), (std::vector<int>{1, 2}));
    EXPECT_EQ(a.ctcTokenIds(), std::vector<int>{3});
    EXPECT_EQ(a.minSimilarity(), 0.0f);
    // Aliases that all vanish and a list given as empty both end up absent, so having no aliases
    // takes one form.
    EXPECT_FALSE(c.terms[1].aliases());
    EXPECT_EQ(c.terms[1].minSimilarity(), 1.0f);
    EXPECT_FALSE(c.terms[2].aliases());
    EXPECT_EQ(c.alpha, 0.8f);
    EXPECT_EQ(c.minCtcScore, -9.5f);
    EXPECT_EQ(c.minSimilarity, 0.6f);
    EXPECT_EQ(c.minCombinedConfidence, 0.7f);
    EXPECT_EQ(c.minTermLength, 5);
    // Alias warnings are not logged.
    for (const auto& w : warnings()) EXPECT_EQ(w.find("al"), std::string::npos) << w;
}

TEST_F(TermListTest, OneBadTermFailsTheWholeJsonFile) {
    // A good first term does not save the file: there is no partial result. The last two entries
    // lack the closing brace and hold a byte that is not UTF-8.
    const char* bad[] = {
        "{\"terms\":[{\"text\":\"ok\"},{\"weight\":1}]}",
        "{\"terms\":[{\"text\":\"ok\",\"weight\":\"high\"}]}",
        "{\"alpha\":0.5}",
        "[{\"text\":\"ok\"}]",
        "{\"terms\":[{\"text\":\"ok\"}]",
        "{\"terms\":[{\"text\":\"bad \xFF\"}]}",
    };
    for (const char* json : bad) EXPECT_THROW(CustomVocabularyContext::load(write(json, "t.json")), zuruduve::Error) << json;
}

TEST_F(TermListTest, AccentedLineFormatTermIsAcceptedSilently) {
    auto c = CustomVocabularyContext::loadVocabularyFile(write("Café\n"));
    EXPECT_EQ(texts(c), Strings{"Café"});
    // The same word draws a diacritics warning from the JSON loader.
    EXPECT_TRUE(warnings().empty());
}

}  // namespace
