/*
 * Checks the text side of VocabularyRescorer with plain strings and no audio or model. The
 * functions covered normalise and compare spellings, collect the forms of a vocabulary term, carry
 * capitals over to a replacement, handle word-start markers and find words in a text as UTF-8 byte
 * ranges. Most tests are tables of input and expected output. Ranges are half-open and count
 * bytes, while similarity counts characters, so accented letters appear in many rows.
 */
#include <gtest/gtest.h>

#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

using zuruduve::CustomVocabularyTerm;
using zuruduve::IndexRange;
using zuruduve::VocabularyRescorer;
using Strings = std::vector<std::string>;
using Form = VocabularyRescorer::NormalizedForm;
using Ranges = std::vector<std::optional<IndexRange>>;

namespace {

TEST(VocabularyRescorerText, NormalizeForSimilarity) {
    // Punctuation is removed without leaving a space, so only white space separates words: "a.b"
    // gives "ab" but "a, b" gives "a b". Apostrophes and hyphens are kept. Tabs and line breaks
    // become one space, yet a no-break space is dropped like punctuation and joins its neighbours.
    const std::pair<std::string, std::string> cases[] = {
        {"  Hello,  World!", "hello world"},
        {"A.I.", "ai"},
        {"rock'n'roll", "rock'n'roll"},
        {"e-mail", "e-mail"},
        {"R&D", "rd"},
        {"", ""},
        {"?!...", ""},
        {"foo\r\nbar", "foo bar"},
        {"a\xC2\xA0" "b", "ab"},
        {"a.b", "ab"},
        {"a, b", "a b"},
        {"a \t\n b", "a b"},
        {"trailing. ", "trailing"},
        {"  ,leading", "leading"},
        {"Ça  VA", "ça va"},
        {"Nai\xCC\x88ve", "nai\xCC\x88ve"},            // the combining mark is kept
        {"\xE6\x9D\xB1\xE4\xBA\xAC 42", "\xE6\x9D\xB1\xE4\xBA\xAC 42"},  // 東京 42
        {"\xC2\xBD cup", "\xC2\xBD cup"},              // ½ is a number
        {"x\xE2\x80\x94y", "xy"},                      // em dash dropped, no separator
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(VocabularyRescorer::normalizeForSimilarity(in), out) << in;
}

// The score is 1 minus the edit distance divided by the longer length, without regard to case.
// "flaw" and "lawn" are 2 edits apart over 4 letters, so 0.5. "café" against "cafe" is 1 edit over
// 4 characters, so 0.75, although é takes two bytes. Two empty strings count as equal, which
// avoids dividing by zero.
TEST(VocabularyRescorerText, StringSimilarity) {
    struct Case {
        std::string a, b;
        float expected;
    };
    const Case cases[] = {
        {"flaw", "lawn", 0.5f},
        {"Hello", "hello", 1.0f},
        {"", "abc", 0.0f},
        {"", "", 1.0f},
        {"", "x", 0.0f},
        {"caf\xC3\xA9", "cafe\xCC\x81", 1.0f},  // precomposed and decomposed é
        {"caf\xC3\xA9", "cafe", 0.75f},
        {"kitten", "sitting", 1.0f - 3.0f / 7.0f},
        {"\xC3\x89" "COLE", "\xC3\xA9" "cole", 1.0f},
    };
    for (const auto& c : cases) EXPECT_FLOAT_EQ(VocabularyRescorer::stringSimilarity(c.a, c.b), c.expected) << c.a << "/" << c.b;
}

// Each form holds the normalised text, its word count and the alias as written, or no alias for
// the term itself. "NEW YORK!" normalises to the term's own text and is dropped, while "new-york"
// is a form of its own and one word, since a hyphen does not separate.
TEST(VocabularyRescorerText, NormalizedForms) {
    EXPECT_EQ(VocabularyRescorer::normalizedForms("New York", {"new-york", "NEW YORK!", "NYC"}),
              (std::vector<Form>{{"new york", 2, std::nullopt}, {"new-york", 1, "new-york"}, {"nyc", 1, "NYC"}}));
    // An empty term adds no form, and of two aliases with the same normalised text the first
    // spelling, "A-B", is kept.
    EXPECT_EQ(VocabularyRescorer::normalizedForms("", {"A-B", "a-b"}), (std::vector<Form>{{"a-b", 1, "A-B"}}));
    EXPECT_EQ(VocabularyRescorer::normalizedForms("!!", {"...", ""}), std::vector<Form>{});
}

// Vocabulary entries belong to the term when their text is equal apart from case, so the aliases
// of "ZURUDUVE" are added and "otter" is not. The order matters to the comparison: the term first,
// then the pooled aliases, and "zoo", known only to the term passed in, last.
TEST(VocabularyRescorerText, BuildNormalizedFormsPoolsAliasesOfTheSameTerm) {
    std::vector<CustomVocabularyTerm> vocabulary{
        CustomVocabularyTerm("Zuruduve", 1.0f, Strings{"zuru duve"}),
        CustomVocabularyTerm("Other", 1.0f, Strings{"otter"}),
        CustomVocabularyTerm("ZURUDUVE", 1.0f, Strings{"zurudoove", "Zuru-Duve"}),
        CustomVocabularyTerm("zuruduve"),
    };
    CustomVocabularyTerm term("Zuruduve", 1.0f, Strings{"zuru duve", "zoo"});
    auto forms = VocabularyRescorer::buildNormalizedForms(term, vocabulary);
    EXPECT_EQ(forms, (std::vector<Form>{{"zuruduve", 1, std::nullopt},
                                        {"zuru duve", 2, "zuru duve"},
                                        {"zurudoove", 1, "zurudoove"},
                                        {"zuru-duve", 1, "Zuru-Duve"},
                                        {"zoo", 1, "zoo"}}));

    // The set covers the whole vocabulary, so "other" and "otter" are in it, but "zoo" is not,
    // because that term was never added to the list.
    auto set = VocabularyRescorer::buildVocabularyNormalizedSet(vocabulary);
    EXPECT_EQ(set, (platform::system::KeyedStringSet{"zuruduve", "zuru duve", "other", "otter", "zurudoove",
                                                      "zuru-duve"}));
    Form f{"a", 1, std::nullopt};
    // Equal forms must have equal hashes, or a hashed container would store duplicates.
    EXPECT_EQ(Form::Hash{}(f), Form::Hash{}(Form{"a", 1, std::nullopt}));
}

// Only the first character of the original decides. If it is upper case, the first character of
// the replacement is raised and the rest is left as it is: "eBook" becomes "EBook". An empty
// original or one that starts with a digit changes nothing.
TEST(VocabularyRescorerText, PreserveCapitalization) {
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"Paris", "kettle", "Kettle"},
        {"paris", "kettle", "kettle"},
        {"Paris", "eBook", "EBook"},
        {"Paris", "OpenPlan", "OpenPlan"},
        {"", "kettle", "kettle"},
        {"Paris", "", ""},
        {"Paris", "\xC3\x9Fx", "SSx"},                 // ß maps to two letters
        {"\xC3\x89t\xC3\xA9", "\xC3\xBC" "ber", "\xC3\x9C" "ber"},  // Été, über -> Über
        {"1st", "kettle", "kettle"},
        {"Paris", "1st", "1st"},
        {"\xC7\x85" "a", "kettle", "kettle"},          // a title-case letter is not upper case
    };
    for (const auto& [original, replacement, expected] : cases)
        EXPECT_EQ(VocabularyRescorer::preserveCapitalization(original, replacement), expected) << original << " " << replacement;
}

TEST(VocabularyRescorerText, WordBoundaryMarkers) {
    EXPECT_TRUE(zuruduve::isWordBoundary("\xE2\x96\x81x"));
    EXPECT_TRUE(zuruduve::isWordBoundary(" x"));
    EXPECT_FALSE(zuruduve::isWordBoundary("x\xE2\x96\x81"));
    EXPECT_FALSE(zuruduve::isWordBoundary(""));
    // One marker is removed per call, so a doubled marker leaves one behind.
    EXPECT_EQ(zuruduve::stripWordBoundaryPrefix("\xE2\x96\x81\xE2\x96\x81x"), "\xE2\x96\x81x");
    EXPECT_EQ(zuruduve::stripWordBoundaryPrefix("x"), "x");
    EXPECT_EQ(zuruduve::stripWordBoundaryPrefix(" ab"), "ab");
    EXPECT_EQ(zuruduve::stripWordBoundaryPrefix("\xE2\x96\x81"), "");
}

// Returns an optional so that found ranges and nullopt can stand in the same expected list.
std::optional<IndexRange> r(int lo, int hi) { return IndexRange{lo, hi}; }

// Alignment is all or nothing: the words must account for the text in order, or each range is
// empty. "one two" with a third word "three" loses even the two ranges that would fit, and "a a"
// with a single "a" fails because a word is left over. Matching respects case.
TEST(VocabularyRescorerText, AlignBaseWordsToUtf8Ranges) {
    struct Case {
        std::string text;
        Strings words;
        Ranges expected;
    };
    const auto none = std::nullopt;
    // Ranges leave out commas, full stops and curly quotes at the edge of a word, but keep a sign
    // such as '$'. In "café ok" the é takes two bytes, so the first word ends at 5 and "ok" starts
    // at 6. An opening curly quote takes three bytes, which puts "word" at 3 to 7.
    const Case cases[] = {
        {"Hello, world.", {"Hello,", "world."}, {r(0, 5), r(7, 12)}},
        {"the the", {"the", "the"}, {r(0, 3), r(4, 7)}},
        {"a a", {"a"}, {none}},
        {"Cat", {"cat"}, {none}},
        {"a - -", {"a", "-"}, {none, none}},
        {"caf\xC3\xA9 ok", {"caf\xC3\xA9", "ok"}, {r(0, 5), r(6, 8)}},
        {"", {}, {}},
        {"some text", {}, {}},
        {"a b", {"a", ""}, {none, none}},
        {"\xE2\x80\x9Cword\xE2\x80\x9D", {"\xE2\x80\x9Cword\xE2\x80\x9D"}, {r(3, 7)}},
        {"word.\xE2\x80\x9D", {"word.\xE2\x80\x9D"}, {r(0, 4)}},
        {"word\xE2\x80\x9D.", {"word\xE2\x80\x9D."}, {r(0, 4)}},
        {"hello?", {"hello?"}, {none}},
        {"(hello)", {"(hello)"}, {none}},
        {"$5", {"$5"}, {r(0, 2)}},
        {".", {"."}, {none}},
        {"\"Hi\" there", {"\"Hi\"", "there"}, {r(1, 3), r(5, 10)}},
        {"  x,  y!  ", {"x", "y"}, {r(2, 3), r(6, 7)}},
        {"ab c", {"c"}, {none}},
        {"x y z", {"x", "z"}, {none, none}},
        {"e\xCC\x81t\xC3\xA9", {"e"}, {none}},  // a word must cover whole characters
        {"one two", {"one", "two", "three"}, {none, none, none}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(VocabularyRescorer::alignBaseWordsToUTF8Ranges(c.text, c.words), c.expected) << c.text;
}

TEST(VocabularyRescorerText, AlignmentOfALongRepetitiveTextStaysCheap) {
    // Every word could start at several places; the failed-state memo keeps
    // the search linear instead of exponential.
    std::string text;
    Strings words;
    // Each round adds 5 bytes and two words, which makes 2000 bytes and 800 words.
    for (int i = 0; i < 400; ++i) {
        text += "na - ";
        words.push_back("na");
        words.push_back("-");
    }
    auto ranges = VocabularyRescorer::alignBaseWordsToUTF8Ranges(text, words);
    // Stops the test on a wrong size, since the lines below index into the list.
    ASSERT_EQ(ranges.size(), words.size());
    EXPECT_EQ(ranges[0], r(0, 2));
    EXPECT_EQ(ranges[1], r(3, 4));
    // The text ends in a space, so the last "-" lies one byte before the end: 1998 to 1999.
    EXPECT_EQ(ranges.back(), r(static_cast<int>(text.size()) - 2, static_cast<int>(text.size()) - 1));
}

// A range must start and end between whole characters, where a letter and its combining accent
// count as one. An empty range is valid and gives an empty string, unlike a negative, reversed or
// overlong range, which gives no value.
TEST(VocabularyRescorerText, Substring) {
    const std::string text = "caf\xC3\xA9 e\xCC\x81x";  // "café éx" with a decomposed second é
    EXPECT_EQ(VocabularyRescorer::substring(text, {0, 5}), std::optional<std::string_view>("caf\xC3\xA9"));
    EXPECT_EQ(VocabularyRescorer::substring(text, {0, 0}), std::optional<std::string_view>(""));
    // The decomposed é starts at byte 6 and takes three bytes, so x is byte 9 and the text has 10
    // bytes.
    EXPECT_EQ(VocabularyRescorer::substring(text, {6, static_cast<int>(text.size())}),
              std::optional<std::string_view>("e\xCC\x81x"));
    EXPECT_FALSE(VocabularyRescorer::substring(text, {0, 4}));   // inside é
    EXPECT_FALSE(VocabularyRescorer::substring(text, {6, 7}));   // inside e + combining accent
    EXPECT_FALSE(VocabularyRescorer::substring(text, {-1, 2}));
    EXPECT_FALSE(VocabularyRescorer::substring(text, {2, 1}));
    EXPECT_FALSE(VocabularyRescorer::substring(text, {0, static_cast<int>(text.size()) + 1}));
}

}  // namespace
