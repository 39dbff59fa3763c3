/*
 * Checks the steps that turn text into model input: normalising and tagging a string, mapping its
 * scalars to ids with a mask, decoding the id table, and cutting long text into chunks.
 * Preprocessing and chunking are static and run on tables of input and expected output. Encoding
 * needs a processor built around an id table, so those tests use an artificial one in which each
 * id equals its code point, and expected ids can be read straight from the tagged string.
 */
#include <gtest/gtest.h>

#include "platform/system/Unicode.hpp"
#include "tests/support/Caught.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3Error.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3TextChunker.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3UnicodeProcessor.hpp"

using namespace zuruduve;
namespace unicode = platform::system::unicode;

namespace {

// Entry i holds i, so a scalar below the table size encodes to its own code point. The default of
// 0x1200 entries reaches through U+11FF, while a smaller count lets a test push ordinary
// characters past the end.
Supertonic3UnicodeProcessor identityProcessor(std::size_t entries = 0x1200) {
    std::vector<std::int64_t> indexer(entries);
    for (std::size_t i = 0; i < entries; ++i) indexer[i] = static_cast<std::int64_t>(i);
    return {indexer};
}

TEST(Supertonic3Preprocess, Table) {
    struct Case {
        std::string in, lang, out;
    };
    // A full stop is added unless the text is empty or already ends in a mark such as !, a closing
    // bracket or a quote. Hence "Hello" gains one, "(aside)" does not, and three spaces leave just
    // the two tags.
    const std::vector<Case> cases = {
        {"Hello", "en", "<en>Hello.</en>"},
        {"", "en", "<en></en>"},
        {"   ", "en", "<en></en>"},
        {"see e.g., this", "en", "<en>see for example, this.</en>"},
        {"say i.e., that", "en", "<en>say that is, that.</en>"},
        {"a @ b", "en", "<en>a at b.</en>"},
        {"a \U0001F600 b", "en", "<en>a b.</en>"},
        {"flag \U0001F1FA\U0001F1F8 here", "en", "<en>flag here.</en>"},
        {"(aside)", "en", "<en>(aside)</en>"},
        {"\u00ABquote\u00BB", "en", "<en>\u00ABquote\u00BB</en>"},
        {"Wait !", "en", "<en>Wait!</en>"},
        {"a , b ; c", "en", "<en>a, b; c.</en>"},
        {"He said \u201Chi\u201D", "en", "<en>He said \"hi\"</en>"},
        {"x\u2014y\u2013z", "en", "<en>x-y-z.</en>"},
        {"snake_case/path#1|[x]", "en", "<en>snake case path 1 x.</en>"},
        {"''a''", "en", "<en>'a'</en>"},
        {"\"\"\"\"x", "en", "<en>\"x.</en>"},
        {"tab\tand\nnewline", "en", "<en>tab and newline.</en>"},
        {"back\\slash\u00A9", "en", "<en>backslash.</en>"},
        {"\uFB01ne", "fr", "<fr>fine.</fr>"},  // NFKD splits the ligature
        {"\u3002", "ja", "<ja>\u3002</ja>"},
        {"it\u2019s", "en", "<en>it's.</en>"},
    };
    for (const auto& c : cases) EXPECT_EQ(Supertonic3UnicodeProcessor::preprocess(c.in, c.lang), c.out) << c.in;
    // Korean syllables decompose into jamo, accented letters into letter and mark.
    EXPECT_EQ(unicode::scalars(Supertonic3UnicodeProcessor::preprocess("한", "ko")).size(), 9u + 3u + 1u);
    // Nine scalars are the tags, four in <fr> and five in </fr>, and one is the added full stop.
    // The accented letter gives two, so the total is 12.
    EXPECT_EQ(unicode::scalars(Supertonic3UnicodeProcessor::preprocess("\u00E9", "fr")).size(), 9u + 2u + 1u);
}

TEST(Supertonic3Encode, IdsMaskAndLanguages) {
    const auto p = identityProcessor();
    const auto e = p.encode({"Hello"}, {"en"});
    const std::string tagged = "<en>Hello.</en>";
    ASSERT_EQ(e.ids.size(), 1u);
    // The id row has a fixed width of 128, whatever the text length.
    ASSERT_EQ(e.ids[0].size(), 128u);
    for (std::size_t i = 0; i < 128; ++i) {
        // The tagged string has 4 + 6 + 5 = 15 scalars, so positions 0 to 14 carry ids with mask
        // 1, and the rest is zero padding with mask 0.
        EXPECT_EQ(e.ids[0][i], i < tagged.size() ? static_cast<std::int64_t>(tagged[i]) : 0) << i;
        EXPECT_EQ(e.mask[0][0][i], i < 15 ? 1.0f : 0.0f) << i;
    }
    // Empty text still encodes its nine tag characters, so index 8 is the last one in use and
    // index 9 the first padding.
    EXPECT_EQ(p.encode({""}, {"en"}).mask[0][0][8], 1.0f);
    EXPECT_EQ(p.encode({""}, {"en"}).mask[0][0][9], 0.0f);
    // A scalar beyond the table is -1.
    const auto small = identityProcessor(100);
    // The tag <en> fills indices 0 to 3, so the text begins at index 4. The code of ~ is 126, past
    // a table of 100 entries.
    EXPECT_EQ(small.encode({"~"}, {"en"}).ids[0][4], -1);
    // Over-long text keeps its first 128 ids, mask all ones.
    const auto longText = p.encode({std::string(300, 'a')}, {"en"});
    // With the opening tag the letters run from index 4 to 303, so index 127 is still an a and the
    // closing tag is cut off.
    EXPECT_EQ(longText.ids[0][127], static_cast<std::int64_t>('a'));
    EXPECT_EQ(longText.mask[0][0][127], 1.0f);
    // Language codes must match exactly: upper case, an empty code and a trailing space are
    // refused, and the error carries the code as it was given.
    for (const std::string bad : {"EN", "En", "zh", "", "en "}) {
        const auto err = testsupport::caught<Supertonic3Error>([&] { p.encode({"x"}, {bad}); });
        EXPECT_EQ(err.kind(), Supertonic3Error::Kind::unsupportedLanguage);
        EXPECT_EQ(err.text(), bad);
    }
    // Both xx and yy are unsupported. The error names the one that comes first in the list.
    const auto first = testsupport::caught<Supertonic3Error>([&] { p.encode({"a", "b", "c"}, {"en", "xx", "yy"}); });
    EXPECT_EQ(first.text(), "xx");
    // A length above the width is clamped, so 9 fills a row of 3, and a length of 0 gives a row of
    // zeros.
    EXPECT_EQ(Supertonic3UnicodeProcessor::mask({2, 0, 9}, 3),
              (std::vector<std::vector<std::vector<float>>>{{{1, 1, 0}}, {{0, 0, 0}}, {{1, 1, 1}}}));
}

TEST(Supertonic3Indexer, DecodesStrictly) {
    // A number written with a fraction of zero still counts as an integer, so 5.0 becomes 5, while
    // 1.5 below is refused.
    EXPECT_EQ(Supertonic3UnicodeProcessor::decodeIndexer("[0, -1, 5.0, 7]"), (std::vector<std::int64_t>{0, -1, 5, 7}));
    for (const char* bad : {"[1.5]", "{}", "[\"1\"]", "[[1]]", "", "[1,", "[null]", "[1e30]"})
        EXPECT_THROW(Supertonic3UnicodeProcessor::decodeIndexer(bad), std::runtime_error) << bad;
}

TEST(Supertonic3Chunker, Table) {
    struct Case {
        std::string text;
        int maxLen;
        std::vector<std::string> chunks;
    };
    const std::string seventy(70, 'a');
    const std::string ninety(90, 'b');
    // Splitting falls back from paragraphs to sentences, then commas, then words. With a limit of
    // 12, "aaaa, bbbb" takes 10 characters, and "cccc dddd eeee" would take 14, so its last word
    // moves to a chunk of its own. A single word longer than the limit is kept whole.
    const std::vector<Case> cases = {
        {"", 70, {}},
        {" \n\t \n", 70, {}},
        {seventy, 70, {seventy}},
        {"One.\n\nTwo.", 70, {"One.", "Two."}},
        {"One.\n  \n\n Two.\n\n", 70, {"One.", "Two."}},
        {ninety, 70, {ninety}},
        {"Dr. Smith arrived. He sat down.", 20, {"Dr. Smith arrived.", "He sat down."}},
        {"Dr. Smith arrived. He sat down.", 31, {"Dr. Smith arrived. He sat down."}},
        {"aaaa,, bbbb, cccc dddd eeee", 12, {"aaaa, bbbb", "cccc dddd", "eeee"}},
        {"first part, second part, third part.", 25, {"first part, second part", "third part."}},
        {"alpha beta gamma delta", 11, {"alpha beta", "gamma delta"}},
        {"Short one. " + ninety + " tail.", 20, {"Short one.", ninety, "tail."}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(Supertonic3TextChunker::chunk(c.text, c.maxLen), c.chunks);
    }
    // Lengths are grapheme clusters: 57 Korean syllables (171 jamo scalars) are one chunk.
    std::string ko;
    for (int i = 0; i < 57; ++i) ko += "가";
    EXPECT_EQ(Supertonic3TextChunker::chunk(ko, 57).size(), 1u);
    EXPECT_EQ(Supertonic3TextChunker::chunk(seventy + "a", 70), (std::vector<std::string>{seventy + "a"}));
}

TEST(Supertonic3Chunker, SentenceSplit) {
    // Sentences keep their trailing space here, unlike the chunks above. The dot after Dr, a
    // title, does not end a sentence.
    EXPECT_EQ(Supertonic3TextChunker::splitSentences("Dr. Smith arrived. He sat down."),
              (std::vector<std::string>{"Dr. Smith arrived. ", "He sat down."}));
    EXPECT_EQ(Supertonic3TextChunker::splitSentences("Ph.D. holders vs. others! Really? Yes"),
              (std::vector<std::string>{"Ph.D. holders vs. others! ", "Really? ", "Yes"}));
    EXPECT_EQ(Supertonic3TextChunker::splitSentences("no break"), (std::vector<std::string>{"no break"}));
    // A paragraph of only white space is dropped, so the tail after b adds no empty entry.
    EXPECT_EQ(Supertonic3TextChunker::splitParagraphs("a\n\nb\n \n"), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
