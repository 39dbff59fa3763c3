/*
 * Finds complete phoneme, sub and say-as elements in a text and returns each with its attributes,
 * its raw content and the byte range it covers. Tags come ordered from the last start to the
 * first, so a caller can replace them in turn without shifting the ranges still to be used. The
 * tests fix what counts as an element: a quoted required attribute, a matching closing tag,
 * content free of other elements, and ends that fall on character boundaries.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "zuruduve/TTS/SSML/SSMLTagParser.hpp"

using namespace zuruduve;
using Tag = SSMLParsedTag;

namespace {

// The range is half-open and counted in bytes, so the length is the plain difference of its
// bounds.
std::string covered(const std::string& text, const Tag& tag) {
    return text.substr(tag.range.lowerBound, tag.range.upperBound - tag.range.lowerBound);
}

}  // namespace

TEST(SSMLTagParser, ReadsEachKindWithItsAttributes) {
    std::string text =
        "A <phoneme alphabet=\"x-sampa\" ph=\"t@'meItoU\">tomato</phoneme>, "
        "<sub alias=\"World Wide Web\">WWW</sub> and <say-as interpret-as=\"date\" format=\"dmy\">1.2.2024</say-as>.";
    auto tags = SSMLTagParser::parse(text);
    ASSERT_EQ(tags.size(), 3u);
    // Last-starting first.
    EXPECT_EQ(tags[0].type, Tag::TagType(Tag::SayAs{"date", std::string("dmy"), "1.2.2024"}));
    EXPECT_EQ(tags[1].type, Tag::TagType(Tag::Sub{"World Wide Web", "WWW"}));
    // A value cannot hold a quote of either kind: it ends at the first one.
    ASSERT_TRUE(std::holds_alternative<Tag::Phoneme>(tags[2].type));
    // The ph value opens with a double quote, yet the apostrophe after "t@" ends it. The rest, up
    // to the ">", is passed over and the element still counts.
    EXPECT_EQ(std::get<Tag::Phoneme>(tags[2].type), (Tag::Phoneme{"x-sampa", "t@", "tomato"}));
    EXPECT_EQ(covered(text, tags[1]), "<sub alias=\"World Wide Web\">WWW</sub>");
    EXPECT_EQ(covered(text, tags[2]).rfind("<phoneme", 0), 0u);
    // The upper bound lies just past the closing tag, so only the full stop is left.
    EXPECT_EQ(text.substr(tags[0].range.upperBound), ".");
}

TEST(SSMLTagParser, DefaultsAndCaseInsensitivity) {
    auto tags = SSMLTagParser::parse("<PHONEME PH='h@l'>hello</Phoneme>");
    ASSERT_EQ(tags.size(), 1u);
    // Without an alphabet attribute the value is "ipa". Element and attribute names match in any
    // case, and the closing tag need not be written like the opening one.
    EXPECT_EQ(tags[0].type, Tag::TagType(Tag::Phoneme{"ipa", "h@l", "hello"}));
    tags = SSMLTagParser::parse("<say-as interpret-as='cardinal'>5</say-as>");
    ASSERT_EQ(tags.size(), 1u);
    // A missing format is nullopt, which stays distinct from a format given as an empty value.
    EXPECT_EQ(tags[0].type, Tag::TagType(Tag::SayAs{"cardinal", std::nullopt, "5"}));
    // Values are kept as written: not trimmed, not lower-cased, no entities.
    tags = SSMLTagParser::parse("<sub ALIAS=' A &amp; B '> x </sub>");
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0].type, Tag::TagType(Tag::Sub{" A &amp; B ", " x "}));
}

TEST(SSMLTagParser, QuotesAndAttributeNames) {
    // Mixed quotes, and an empty ph still makes a tag.
    auto tags = SSMLTagParser::parse("<phoneme ph='ab\">x</phoneme><phoneme ph=\"\">y</phoneme>");
    ASSERT_EQ(tags.size(), 2u);
    // The later element comes first, so tags[0] is the one with the empty ph.
    EXPECT_EQ(std::get<Tag::Phoneme>(tags[0].type).ph, "");
    EXPECT_EQ(std::get<Tag::Phoneme>(tags[1].type).ph, "ab");
    // "alphabet" holds no word-initial "ph"; "data-ph" does.
    EXPECT_TRUE(SSMLTagParser::parse("<phoneme alphabet='ipa'>x</phoneme>").empty());
    // The hyphen counts as a word boundary, so the "ph" after it is taken for the attribute.
    tags = SSMLTagParser::parse("<phoneme data-ph='d'>x</phoneme>");
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(std::get<Tag::Phoneme>(tags[0].type).ph, "d");
    EXPECT_TRUE(SSMLTagParser::parse("<sub alias=unquoted>x</sub>").empty());
    // format is optional and cannot stand in for interpret-as, which a say-as must have.
    EXPECT_TRUE(SSMLTagParser::parse("<say-as format='mdy'>1/2/2024</say-as>").empty());
}

TEST(SSMLTagParser, MarkupThatIsNotRecognised) {
    const char* texts[] = {
        "<sub>x</sub>",                                             // no attribute
        "<phoneme ph='a'/>",                                        // self-closing
        "<sub alias='a'>x <b>y</b></sub>",                          // content holds an element
        "<phoneme ph='a'>word",                                     // never closed
        "<phoneme ph='a'>word</sub>",                               // closed by another element
        "<say-as interpret-as='cardinal>5</say-as>",                // unterminated value
        "<speak><break time='1s'/><prosody rate='slow'>hi</prosody></speak>",
        "a < b > c",
        "<<<>>></></>",
        "<sub alias='a'",
        "",
    };
    for (const char* t : texts) EXPECT_TRUE(SSMLTagParser::parse(t).empty()) << t;
}

TEST(SSMLTagParser, NestedElementsYieldOnlyTheInnermost) {
    std::string text = "<sub alias='x'><say-as interpret-as='cardinal'>5</say-as></sub>";
    auto tags = SSMLTagParser::parse(text);
    // The outer sub has an element in its content, which rules it out. The search still goes on
    // inside it and finds the say-as.
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0].type, Tag::TagType(Tag::SayAs{"cardinal", std::nullopt, "5"}));
    EXPECT_EQ(covered(text, tags[0]), "<say-as interpret-as='cardinal'>5</say-as>");
}

TEST(SSMLTagParser, SpansLinesAndKeepsCharacterBoundaries) {
    std::string text = "<sub\n  alias='line\nbreak'>multi\nline</sub>";
    auto tags = SSMLTagParser::parse(text);
    ASSERT_EQ(tags.size(), 1u);
    EXPECT_EQ(tags[0].type, Tag::TagType(Tag::Sub{"line\nbreak", "multi\nline"}));
    // A combining mark after the closing ">" joins it into one character, so
    // the element does not end on a character boundary.
    EXPECT_TRUE(SSMLTagParser::parse("<sub alias='a'>b</sub>\u0301").empty());
    tags = SSMLTagParser::parse("\u00e9<sub alias='\u00fc'>\u4E2D</sub>\U0001F600");
    ASSERT_EQ(tags.size(), 1u);
    // Offsets are bytes, not characters: the leading "é" takes two, so the element starts at 2. It
    // is 12 + 2 + 2 + 3 + 6 = 25 bytes long, with two for "ü" and three for the ideograph, and
    // ends at 27, before the emoji.
    EXPECT_EQ(tags[0].range, (Tag::Range{2, 2 + std::string("<sub alias='\u00fc'>\u4E2D</sub>").size()}));
}

TEST(SSMLTagParser, OrdersByDescendingStartWhateverTheKind) {
    std::string text = "<say-as interpret-as='ordinal'>1</say-as> <phoneme ph='p'>x</phoneme> <sub alias='s'>y</sub>"
                       " <say-as interpret-as='digits'>2</say-as>";
    auto tags = SSMLTagParser::parse(text);
    ASSERT_EQ(tags.size(), 4u);
    // The comparison is strict because two elements cannot start at the same byte. With a say-as
    // at both ends of the text, results grouped by kind would fail here.
    for (std::size_t i = 1; i < tags.size(); ++i) EXPECT_GT(tags[i - 1].range.lowerBound, tags[i].range.lowerBound);
    EXPECT_TRUE(std::holds_alternative<Tag::SayAs>(tags[0].type));
    EXPECT_TRUE(std::holds_alternative<Tag::Sub>(tags[1].type));
    EXPECT_TRUE(std::holds_alternative<Tag::Phoneme>(tags[2].type));
    EXPECT_TRUE(std::holds_alternative<Tag::SayAs>(tags[3].type));
    EXPECT_EQ(tags[3].range.lowerBound, 0u);
}
