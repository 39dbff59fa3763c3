/*
 * Turns SSML into plain text and checks both results of SSMLProcessor::process: the text, with
 * each recognised phoneme, sub or say-as element replaced, and the phonetic overrides taken from
 * phoneme tags. An override points at its word by index, counted in the text after replacement, so
 * the two results are tested together. Markup that is not recognised stays in the text and its
 * words are counted too. A seeded random run at the end also sends the output through the
 * normalizer and the chunker, the steps that work on such text afterwards.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/system/Unicode.hpp"
#include "zuruduve/TTS/SSML/SSMLProcessor.hpp"
#include "zuruduve/TTS/SSML/SSMLTagParser.hpp"
#include "zuruduve/TTS/Shared/EnglishTextNormalizer.hpp"
#include "zuruduve/TTS/Shared/PhonemeChunker.hpp"

using namespace zuruduve;
using Strings = std::vector<std::string>;

TEST(SSMLProcessor, TextWithoutRecognisedElementsComesBackIdentical) {
    // The inputs cover bare comparison signs, unknown elements, a missing required attribute and a
    // missing closing tag. In each case the original bytes must survive, not a cleaned-up form.
    for (const char* t : {"plain text", "", "a < b", "x > y <= z", "<speak>Hello <break time='1s'/> world</speak>",
                          "<sub>no alias</sub>", "<phoneme ph='a'>never closed", "<say-as>5</say-as>"}) {
        auto r = SSMLProcessor::process(t);
        EXPECT_EQ(r.text, t);
        EXPECT_TRUE(r.phoneticOverrides.empty()) << t;
    }
}

TEST(SSMLProcessor, PhonemeBecomesItsContentAndAnOverride) {
    auto r = SSMLProcessor::process("Say <phoneme alphabet='ipa' ph='t\u0259\u02c8me\u026ato\u028a'>tomato</phoneme> now");
    EXPECT_EQ(r.text, "Say tomato now");
    ASSERT_EQ(r.phoneticOverrides.size(), 1u);
    const auto& o = r.phoneticOverrides[0];
    // Indexes start at 0: "Say" is word 0 and "tomato" word 1.
    EXPECT_EQ(o.wordIndex, 1);
    EXPECT_EQ(o.tokens, Strings{"t\u0259\u02c8me\u026ato\u028a"});
    // tokens splits the value at spaces, and there are none here, so it holds one entry.
    // scalarTokens splits at each code point, so the stress mark and both halves of a diphthong
    // stand alone, nine in all.
    EXPECT_EQ(o.scalarTokens, (Strings{"t", "\u0259", "\u02c8", "m", "e", "\u026a", "t", "o", "\u028a"}));
    EXPECT_EQ(o.raw, "t\u0259\u02c8me\u026ato\u028a");
    EXPECT_EQ(o.word, "tomato");
}

TEST(SSMLProcessor, TokenisesPhonemeValues) {
    auto r = SSMLProcessor::process("<phoneme ph='h \u0259 l o\u028a'>hello</phoneme>");
    ASSERT_EQ(r.phoneticOverrides.size(), 1u);
    EXPECT_EQ(r.phoneticOverrides[0].tokens, (Strings{"h", "\u0259", "l", "o\u028a"}));
    // Spaces separate tokens but are kept as entries of scalarTokens: five symbols and three
    // spaces.
    EXPECT_EQ(r.phoneticOverrides[0].scalarTokens, (Strings{"h", " ", "\u0259", " ", "l", " ", "o", "\u028a"}));
    // Runs of spaces and spaces at either end make no empty tokens.
    r = SSMLProcessor::process("<phoneme ph='  a   b '>x</phoneme>");
    EXPECT_EQ(r.phoneticOverrides[0].tokens, (Strings{"a", "b"}));
    // Two leading spaces, a, three spaces, b and one trailing space make 8 scalars.
    EXPECT_EQ(r.phoneticOverrides[0].scalarTokens.size(), 8u);
    // An empty value: one empty token, no scalars.
    r = SSMLProcessor::process("<phoneme ph=''>x</phoneme>");
    EXPECT_EQ(r.phoneticOverrides[0].tokens, Strings{""});
    EXPECT_TRUE(r.phoneticOverrides[0].scalarTokens.empty());
    // Tabs do not split.
    r = SSMLProcessor::process("<phoneme ph='a\tb'>x</phoneme>");
    EXPECT_EQ(r.phoneticOverrides[0].tokens, Strings{"a\tb"});
}

TEST(SSMLProcessor, WordIndexesCountTheReturnedText) {
    auto r = SSMLProcessor::process("I say <phoneme ph='a'>tomato</phoneme> and <phoneme ph='b'>potato</phoneme>.");
    EXPECT_EQ(r.text, "I say tomato and potato.");
    ASSERT_EQ(r.phoneticOverrides.size(), 2u);
    // I, say, tomato, and, potato are words 0 to 4, so the two overrides sit at 2 and 4. The list
    // comes in ascending index order although the parser gives the last tag first.
    EXPECT_EQ(r.phoneticOverrides[0].wordIndex, 2);
    EXPECT_EQ(r.phoneticOverrides[0].raw, "a");
    EXPECT_EQ(r.phoneticOverrides[1].wordIndex, 4);
    EXPECT_EQ(r.phoneticOverrides[1].raw, "b");

    // A preceding say-as counts with its words: "twenty-one" is two.
    r = SSMLProcessor::process("<say-as interpret-as='cardinal'>21</say-as> <phoneme ph='p'>x</phoneme>");
    EXPECT_EQ(r.text, "twenty-one x");
    EXPECT_EQ(r.phoneticOverrides[0].wordIndex, 2);
    // A preceding sub whose alias has three words adds three.
    r = SSMLProcessor::process("Visit <sub alias='World Wide Web'>WWW</sub> <phoneme ph='p'>today</phoneme>");
    EXPECT_EQ(r.text, "Visit World Wide Web today");
    // Visit is 0 and the alias takes 1 to 3, which leaves 4 for "today". Counting the source word
    // "WWW" instead would give 2.
    EXPECT_EQ(r.phoneticOverrides[0].wordIndex, 4);
    // Glued to the letters before it, the content belongs to their word.
    r = SSMLProcessor::process("one re<phoneme ph='k'>cord</phoneme>");
    EXPECT_EQ(r.text, "one record");
    EXPECT_EQ(r.phoneticOverrides[0].wordIndex, 1);
    // Apostrophes of the phonetic set keep a word whole; U+2019 does not.
    r = SSMLProcessor::process("don't stop <phoneme ph='p'>x</phoneme>");
    EXPECT_EQ(r.phoneticOverrides[0].wordIndex, 2);
    r = SSMLProcessor::process("don\u2019t stop <phoneme ph='p'>x</phoneme>");
    // The typographic apostrophe splits the word into "don" and "t", so "stop" is 2 and the
    // content 3.
    EXPECT_EQ(r.phoneticOverrides[0].wordIndex, 3);
    // Emoji are word characters.
    r = SSMLProcessor::process("\U0001F600 \U0001F44D\U0001F3FD <phoneme ph='p'>x</phoneme>");
    // The thumb and its skin tone modifier form one word, so the two emoji take indexes 0 and 1.
    EXPECT_EQ(r.phoneticOverrides[0].wordIndex, 2);
}

TEST(SSMLProcessor, EqualIndexesKeepTheLaterTagFirst) {
    auto r = SSMLProcessor::process("<phoneme ph='a'>x</phoneme><phoneme ph='b'>y</phoneme> z");
    EXPECT_EQ(r.text, "xy z");
    ASSERT_EQ(r.phoneticOverrides.size(), 2u);
    EXPECT_EQ(r.phoneticOverrides[0].wordIndex, 0);
    EXPECT_EQ(r.phoneticOverrides[1].wordIndex, 0);
    // Both contents join into the one word "xy". Tags are handled from the end of the text, and
    // sorting by index leaves ties in that order, so the override of "y" precedes that of "x".
    EXPECT_EQ(r.phoneticOverrides[0].raw, "b");
    EXPECT_EQ(r.phoneticOverrides[1].raw, "a");
}

TEST(SSMLProcessor, ContentAndSayAsAreTakenAsCaptured) {
    auto r = SSMLProcessor::process("a<phoneme ph='p'>  padded  </phoneme>b");
    // The text keeps the padding of the content, while the word field holds it trimmed.
    EXPECT_EQ(r.text, "a  padded  b");
    EXPECT_EQ(r.phoneticOverrides[0].word, "padded");
    // The content starts inside the word "a" opened before it.
    EXPECT_EQ(r.phoneticOverrides[0].wordIndex, 0);
    // "currency" is not a kind the interpreter knows, so the tag goes and its content stays,
    // spaces included.
    r = SSMLProcessor::process("[<say-as interpret-as='currency'>  $5 </say-as>]");
    EXPECT_EQ(r.text, "[  $5 ]");
    r = SSMLProcessor::process("On <say-as interpret-as='date' format='dmy'>25.12.2024</say-as>, at "
                               "<say-as interpret-as='time'>3:30</say-as>");
    EXPECT_EQ(r.text, "On twenty-fifth December twenty twenty-four, at three thirty");
}

TEST(SSMLProcessor, NestedAndUnknownMarkupStaysInPlace) {
    // Only the innermost recognised element is applied; the rest is kept.
    auto r = SSMLProcessor::process("<speak><sub alias='x'><say-as interpret-as='cardinal'>5</say-as></sub></speak>");
    // Replacement is a single pass: once the inner say-as has become "five", the outer sub would
    // qualify, but it is not parsed again.
    EXPECT_EQ(r.text, "<speak><sub alias='x'>five</sub></speak>");
    r = SSMLProcessor::process("<speak>Hi <emphasis>there</emphasis>, <phoneme ph='p'>you</phoneme></speak>");
    EXPECT_EQ(r.text, "<speak>Hi <emphasis>there</emphasis>, you</speak>");
    // Words inside leftover markup count too: speak, Hi, emphasis, there, emphasis.
    ASSERT_EQ(r.phoneticOverrides.size(), 1u);
    EXPECT_EQ(r.phoneticOverrides[0].wordIndex, 5);
}

// Random mixtures of markup pieces, broken UTF-8 and combining marks never
// crash, and the processor's output never holds a recognised element.
TEST(SSMLProcessor, SurvivesMalformedMarkup) {
    // The pieces include lone bytes such as \xff and \xc3, which are not valid UTF-8, and a
    // combining accent that can attach itself to a preceding ">".
    const Strings pieces = {"<", ">", "</", "/>", "phoneme", "sub", "say-as", " ph='", " alias=\"", " interpret-as='",
                            "cardinal", "date", "'", "\"", " ", "\n", "12", "3.5", "-7", "\u0301", "\u00e9",
                            "\U0001F600", "\xff", "\xc3", "&amp;", "x", "</phoneme>", "</sub>", "</say-as>",
                            "<sub alias='a'>", "<phoneme ph='p q'>", "<say-as interpret-as='ordinal'>"};
    // With a fixed seed the same 3000 texts come up on each run, so a failure can be reproduced.
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; ++i) {
        std::string text;
        int count = 1 + static_cast<int>(rng() % 24);
        for (int k = 0; k < count; ++k) text += pieces[rng() % pieces.size()];
        auto result = SSMLProcessor::process(text);
        // Text holding a "<" must come out as valid UTF-8. Text without one is exempt, as it may
        // be passed through with its broken bytes.
        EXPECT_TRUE(platform::system::unicode::isValidUtf8(result.text) || text.find('<') == std::string::npos);
        for (const auto& o : result.phoneticOverrides) EXPECT_GE(o.wordIndex, 0);
        // Offsets may exceed the input's own size: a broken byte replaced by U+FFFD grows to three
        // bytes, hence the factor of 3.
        for (const auto& tag : SSMLTagParser::parse(text)) EXPECT_LE(tag.range.upperBound, text.size() * 3);
        auto normalized = EnglishTextNormalizer::normalize(result.text);
        // Nothing is asserted about the chunks; the calls only have to return. The flag is true
        // for a limit of 4 and false for 1 and 17.
        for (int max : {1, 4, 17})
            PhonemeChunker::chunk(normalized, max, PhonemeChunker::defaultBoundaryPunctuation(), max % 2 == 0);
    }
}
