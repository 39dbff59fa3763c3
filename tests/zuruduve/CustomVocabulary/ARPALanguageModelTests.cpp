/*
 * Checks ARPA loading from end to end: each test writes model text to a temporary file, loads it
 * and inspects the resulting tables, scores, captured warnings or thrown error. Probabilities and
 * back-off weights are log10 in the file and natural logs in memory, so expected values are
 * multiplied by ln 10. Bad input falls into two groups: damaged lines are skipped or given a
 * default, while an unreadable path or a section whose line count disagrees with the header throws
 * ARPAError.
 */
#include <gtest/gtest.h>

#include "tests/support/LogCapture.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CTC/ARPALanguageModel.hpp"

using zuruduve::ARPAError;
using zuruduve::ARPALanguageModel;
using Entry = ARPALanguageModel::Entry;

namespace {

// Single precision, like the expected values built from it: -1.0 in a file becomes -2.3025851 in
// the model.
constexpr float ln10 = 2.3025851f;

class ARPATest : public ::testing::Test {
protected:
    // Writes to the same lm.arpa on each call, so a second load in one test replaces the file of
    // the first. Tests that compare two models therefore rely on each returned model holding its
    // own data.
    ARPALanguageModel load(const std::string& content) {
        auto p = dir / "lm.arpa";
        testsupport::writeFile(p, content);
        return ARPALanguageModel::load(p);
    }
    // Keeps capture order, because the malformed-line test compares the whole list, and filters by
    // category so that messages from other components cannot upset it.
    std::vector<std::string> warnings() const {
        std::vector<std::string> out;
        for (const auto& e : logs.entries())
            if (e.category == "ARPALanguageModel") out.push_back(e.message);
        return out;
    }
    // GoogleTest builds a new fixture for each test, so both members exist before the first load
    // and no test sees another's file.
    testsupport::TempDirectory dir{"vocab-arpa"};
    testsupport::LogCapture logs;
};

// A tiny hand-written model: log10 values chosen so that the natural-log
// results are easy to state.
const char* kTiny =
    "\\data\\\n"
    "ngram 1=4\n"
    "ngram 2=2\n"
    "\n"
    "\\1-grams:\n"
    "-1.0\t<s>\t-0.5\n"
    "-0.5\tnew\t-0.25\n"
    "-0.75\tyork\n"
    "-2.0\tcity\t-0.1\n"
    "\n"
    "\\2-grams:\n"
    "-0.2\tnew york\t-0.3\n"
    "-0.4\tyork\tcity\n"
    "\n"
    "\\end\\\n";

TEST_F(ARPATest, SingleUnigram) {
    auto m = load("\\data\\\nngram 1=1\n\\1-grams:\n-1.0\ta\n\\end\\\n");
    ASSERT_EQ(m.unigrams.size(), 1u);
    EXPECT_FLOAT_EQ(m.unigrams.at("a").logProb, -2.3025851f);
    // A missing third field gives a back-off of exactly 0, which is why this comparison needs no
    // tolerance.
    EXPECT_EQ(m.unigrams.at("a").backoff, 0.0f);
    EXPECT_TRUE(m.bigrams.empty());
}

TEST_F(ARPATest, TinyModelEntries) {
    auto m = load(kTiny);
    EXPECT_EQ(m.unigrams.size(), 4u);
    EXPECT_FLOAT_EQ(m.unigrams.at("new").logProb, -0.5f * ln10);
    EXPECT_FLOAT_EQ(m.unigrams.at("new").backoff, -0.25f * ln10);
    EXPECT_FLOAT_EQ(m.unigrams.at("<s>").backoff, -1.1512926f);
    EXPECT_EQ(m.unigrams.at("york").backoff, 0.0f);
    // The outer map is keyed by the first word of the pair, so this counts distinct first words
    // (new, york) and not bigrams. It equals the declared 2 only because each has one successor.
    ASSERT_EQ(m.bigrams.size(), 2u);
    EXPECT_FLOAT_EQ(m.bigrams.at("new").at("york").logProb, -0.2f * ln10);
    EXPECT_FLOAT_EQ(m.bigrams.at("new").at("york").backoff, -0.3f * ln10);
    // This line separates its two words with a tab. In the 2-gram section the third field is still
    // the second word, not a back-off, so the back-off stays 0.
    EXPECT_EQ(m.bigrams.at("york").at("city").backoff, 0.0f);
    EXPECT_TRUE(warnings().empty());
}

TEST_F(ARPATest, ScoringWithBackOff) {
    auto m = load(kTiny);
    // A bigram wins and ignores the unigrams.
    EXPECT_FLOAT_EQ(m.score("york", "new"), -0.2f * ln10);
    // The word comes first and its predecessor second, so this looks up "york city", not "city
    // york".
    EXPECT_FLOAT_EQ(m.score("city", "york"), -0.4f * ln10);
    // No bigram: back-off weight of prev plus the word's unigram.
    EXPECT_FLOAT_EQ(m.score("city", "new"), -0.25f * ln10 + -2.0f * ln10);
    // prev without a back-off weight, prev unknown, no prev.
    EXPECT_FLOAT_EQ(m.score("new", "york"), -0.5f * ln10);
    // An unknown predecessor adds nothing, so the result equals the score without one.
    EXPECT_FLOAT_EQ(m.score("new", "unseen"), -0.5f * ln10);
    EXPECT_FLOAT_EQ(m.score("new"), -0.5f * ln10);
    // Unknown word.
    EXPECT_FLOAT_EQ(m.score("unseen"), -23.026f);
    // The back-off weight applies even when the word itself is unknown: about -0.230 for city plus
    // -23.026 gives -23.256.
    EXPECT_FLOAT_EQ(m.score("unseen", "city"), -0.1f * ln10 + -23.026f);
    EXPECT_FLOAT_EQ(ARPALanguageModel().score("x", "y"), ARPALanguageModel::unkLogProb);
}

TEST_F(ARPATest, WindowsLineEndingsAndBlanksLoadTheSame) {
    std::string crlf;
    for (const char* p = kTiny; *p; ++p) {
        // Besides the carriage return, two spaces are put in front of the following line. Section
        // headers thus become indented, blank lines hold only whitespace, and the file ends in
        // spaces after the last line feed.
        if (*p == '\n') crlf += "\r\n  ";
        else crlf += *p;
    }
    auto a = load(kTiny);
    auto b = load(crlf);
    EXPECT_EQ(a.unigrams, b.unigrams);
    EXPECT_EQ(a.bigrams, b.bigrams);
}

TEST_F(ARPATest, FieldsSplitAtAnyRunOfTabsAndSpaces) {
    auto tabs = load("\\2-grams:\n-0.7\tnew york\t-0.2\n");
    auto spaces = load("\\2-grams:\n-0.7 new york -0.2\n");
    auto mixed = load("\\2-grams:\n  -0.7 \t new \t\t york   -0.2  \n");
    Entry expected{-0.7f * ln10, -0.2f * ln10};
    // With words and fields split alike, the position decides the meaning: number, first word,
    // second word, then the optional back-off.
    EXPECT_EQ(tabs.bigrams.at("new").at("york"), expected);
    EXPECT_EQ(spaces.bigrams, tabs.bigrams);
    EXPECT_EQ(mixed.bigrams, tabs.bigrams);
}

TEST_F(ARPATest, OtherSectionsAndMalformedLines) {
    auto m = load(
        "stray -1.0 before any section\n"
        "-1.0 ignored before sections\n"
        "\\1-grams:\n"
        "-1.0\n"                 // too few fields: skipped silently
        "abc\tword\n"            // first field not a number: warned
        "-1.0x\tword\n"          // trailing text: warned
        "-0.5\tword\tbogus\n"    // unparsable back-off: 0
        "-0.25\tword\n"          // a later line replaces the earlier one
        "\\2-grams:\n"
        "-1.0\tonly\n"           // too few fields
        "\\3-grams:\n"
        "-1.0\ta b c\n"
        "oops\ta b c\n"
        "\\end\\\n"
        "nonsense after end\n");
    EXPECT_EQ(m.unigrams.size(), 1u);
    EXPECT_EQ(m.unigrams.at("word"), (Entry{-0.25f * ln10, 0.0f}));
    EXPECT_TRUE(m.bigrams.empty());
    EXPECT_EQ(warnings(), (std::vector<std::string>{
                              "Skipping malformed ARPA line: stray -1.0 before any section",
                              "Skipping malformed ARPA line: abc\tword",
                              "Skipping malformed ARPA line: -1.0x\tword",
                              "Skipping malformed ARPA line: oops\ta b c",
                          }));
}

TEST_F(ARPATest, UnparsableBackOffIsZero) {
    // In the previous test a later line overwrites the bogus entry, so its zero back-off can only
    // be observed here.
    auto m = load("\\1-grams:\n-0.5\tword\tbogus\n");
    EXPECT_EQ(m.unigrams.at("word"), (Entry{-0.5f * ln10, 0.0f}));
}

TEST_F(ARPATest, EmptyFileAndFileWithoutEnd) {
    auto empty = load("");
    EXPECT_TRUE(empty.unigrams.empty());
    EXPECT_TRUE(empty.bigrams.empty());
    // The last line must be processed at end of file as well as at a line feed, or b would be
    // lost.
    auto open = load("\\1-grams:\n-1\ta\n-2\tb");  // no \end\, no final line feed
    EXPECT_EQ(open.unigrams.size(), 2u);
    EXPECT_FLOAT_EQ(open.unigrams.at("b").logProb, -2.0f * ln10);
}

TEST_F(ARPATest, InvalidUtf8EndsLoadingWithWhatWasRead) {
    // The byte 0xFF cannot occur in UTF-8. Its whole line is dropped, and so is the valid line for
    // c after it, but the entry already read is kept and no exception is thrown.
    auto m = load("\\1-grams:\n-1\ta\n-1\tb\xFF\n-1\tc\n");
    EXPECT_EQ(m.unigrams.size(), 1u);
    EXPECT_TRUE(m.unigrams.count("a"));
}

TEST_F(ARPATest, CannotOpen) {
    auto missing = dir / "missing.arpa";
    try {
        ARPALanguageModel::load(missing);
        // Reached only if load returns. An exception of another type would pass the handler and be
        // reported by GoogleTest.
        ADD_FAILURE();
    } catch (const ARPAError& e) {
        EXPECT_EQ(e.kind(), ARPAError::Kind::cannotOpen);
        EXPECT_EQ(std::string(e.what()), "Cannot open ARPA file: " + missing.string());
        EXPECT_EQ(e, ARPAError::cannotOpen(missing.string()));
    }
}

TEST_F(ARPATest, DeclaredCountsMustMatchTheSections) {
    struct Case {
        std::string content;
        // The n-gram length whose count disagrees. An order absent from the header has declared 0,
        // and one without a section has found 0.
        int order;
        std::int64_t declared, found;
    };
    // Each case has exactly one mismatching order, so the reported order does not depend on the
    // sequence in which orders are checked. The truncated case has no \end\, which alone is
    // accepted elsewhere; the count is what exposes the cut.
    const Case cases[] = {
        // Header promises three unigrams, the section holds two.
        {"\\data\\\nngram 1=3\n\\1-grams:\n-1\ta\n-1\tb\n\\end\\\n", 1, 3, 2},
        // Truncated: the bigram section is cut off.
        {"\\data\\\nngram 1=1\nngram 2=2\n\\1-grams:\n-1\ta\n\\2-grams:\n-1\ta a\n", 2, 2, 1},
        // A section the header does not declare.
        {"\\data\\\nngram 1=1\n\\1-grams:\n-1\ta\n\\2-grams:\n-1\ta a\n\\end\\\n", 2, 0, 1},
        // More lines than declared.
        {"\\data\\\nngram 1=1\n\\1-grams:\n-1\ta\n-1\tb\n\\end\\\n", 1, 1, 2},
        // A declared higher order whose section is missing.
        {"\\data\\\nngram 1=1\nngram 3=5\n\\1-grams:\n-1\ta\n\\end\\\n", 3, 5, 0},
    };
    for (const auto& c : cases) {
        try {
            load(c.content);
            ADD_FAILURE() << c.content;
        } catch (const ARPAError& e) {
            EXPECT_EQ(e.kind(), ARPAError::Kind::countMismatch);
            EXPECT_EQ(e.order(), c.order) << c.content;
            EXPECT_EQ(e.declared(), c.declared) << c.content;
            EXPECT_EQ(e.found(), c.found) << c.content;
        }
    }
    try {
        load("\\data\\\nngram 1=3\n\\1-grams:\n-1\ta\n\\end\\\n");
        ADD_FAILURE() << "a file holding fewer 1-grams than it declares loaded";
    } catch (const ARPAError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "ARPA file " + (dir / "lm.arpa").string() + " declares 3 1-grams but its \\1-grams: section holds 1");
    }
}

TEST_F(ARPATest, MatchingCountsIncludingHigherOrdersLoad) {
    auto m = load(
        "\\data\\\nngram 1=2\nngram 2=1\nngram 3=1\n"
        "\\1-grams:\n-1\ta\tbad\nnot-a-number\tb\n"  // a malformed line still counts as a line of its section
        "\\2-grams:\n-1\ta a\n"
        "\\3-grams:\n-1\ta a a\n"
        "\\end\\\n");
    // The section has two lines, matching the header, but only one usable entry. Comparing the
    // header with the map size would wrongly reject this file.
    EXPECT_EQ(m.unigrams.size(), 1u);
    EXPECT_EQ(m.bigrams.size(), 1u);
}

TEST_F(ARPATest, LinesAcrossReadChunks) {
    // Well over the 64 KiB read size, with lines of varying length so that
    // many of them straddle a chunk boundary.
    std::string content = "\\data\\\nngram 1=12000\n\\1-grams:\n";
    // The index keeps all words distinct, so no entry replaces another. The first line is "-0.5 w0
    // -0.5" with tabs between the fields.
    for (int i = 0; i < 12000; ++i)
        content += "-" + std::to_string(i % 7) + ".5\tw" + std::to_string(i) + std::string(static_cast<std::size_t>(i % 13), 'x') + "\t-0.5\n";
    content += "\\end\\\n";
    // Guards the premise of the test: the content must span more than three read chunks, or the
    // boundary handling would hardly be exercised.
    ASSERT_GT(content.size(), 3u * 65536u);
    auto m = load(content);
    // A line broken in two at a chunk boundary would already have thrown a count mismatch in load;
    // this also catches broken lines that leave the count intact.
    ASSERT_EQ(m.unigrams.size(), 12000u);
    // 11999 % 13 is 0, so the word has no x suffix, and 11999 % 7 is 1, so the expected value is
    // -1.5 * ln10.
    EXPECT_FLOAT_EQ(m.unigrams.at("w11999" + std::string(11999 % 13, 'x')).logProb, -(11999 % 7 + 0.5f) * ln10);
    EXPECT_FLOAT_EQ(m.unigrams.at("w0").backoff, -0.5f * ln10);
}

}  // namespace
