#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "platform/system/Unicode.hpp"
#include "zuruduve/TTS/Shared/PhonemeChunker.hpp"

using zuruduve::PhonemeChunker;
using Chunks = std::vector<std::string>;
namespace unicode = platform::system::unicode;

namespace {
Chunks chunk(const std::string& text, int max, bool scalars = true) {
    return PhonemeChunker::chunk(text, max, PhonemeChunker::defaultBoundaryPunctuation(), scalars);
}
}  // namespace

TEST(PhonemeChunker, DefaultBoundariesAreTheEightMarks) {
    const auto& set = PhonemeChunker::defaultBoundaryPunctuation();
    EXPECT_EQ(set, (std::set<std::string>{",", ".", ";", ":", "!", "?", "\u2026", "\u2014"}));
}

TEST(PhonemeChunker, ShortOrBlankInput) {
    EXPECT_EQ(chunk("", 10), Chunks{});
    EXPECT_EQ(chunk(" \t\n ", 10), Chunks{});
    EXPECT_EQ(chunk(std::string(40, ' '), 10), Chunks{});
    EXPECT_EQ(chunk("  abc  ", 10), Chunks{"abc"});
    EXPECT_EQ(chunk("abcde", 5), Chunks{"abcde"});
}

TEST(PhonemeChunker, CutsHardWithoutSpaceOrPunctuation) {
    std::string letters(1200, 'a');
    auto chunks = chunk(letters, 510);
    ASSERT_EQ(chunks.size(), 3u);
    EXPECT_EQ(chunks[0].size(), 510u);
    EXPECT_EQ(chunks[1].size(), 510u);
    EXPECT_EQ(chunks[2].size(), 180u);
    EXPECT_EQ(chunk("abcdefg", 1), (Chunks{"a", "b", "c", "d", "e", "f", "g"}));
}

TEST(PhonemeChunker, CutsAfterTheRightmostBreakInTheWindow) {
    EXPECT_EQ(PhonemeChunker::chunk("ab,cdef", 5, {","}, true), (Chunks{"ab,", "cdef"}));
    EXPECT_EQ(chunk("ab cd,ef gh", 5), (Chunks{"ab", "cd,", "ef gh"}));
    // White space and punctuation rank equally: the rightmost one wins.
    EXPECT_EQ(chunk("a, bcdefgh", 4), (Chunks{"a,", "bcde", "fgh"}));
    EXPECT_EQ(chunk("ab. cd ef", 6), (Chunks{"ab.", "cd ef"}));
    // The unit at the window start never breaks.
    EXPECT_EQ(chunk(",abcdef", 3), (Chunks{",ab", "cde", "f"}));
    // An empty set leaves only white space as a break.
    EXPECT_EQ(PhonemeChunker::chunk("ab,cd ef", 5, {}, true), (Chunks{"ab,cd", "ef"}));
    // Other marks break with the default set; the break mark stays in front.
    EXPECT_EQ(chunk("h\u0259lo\u028a\u2014w\u025c\u02d0ld", 6), (Chunks{"h\u0259lo\u028a\u2014", "w\u025c\u02d0ld"}));
}

TEST(PhonemeChunker, ExactlyAtTheLimit) {
    // 10 units with a space at the last position of the first window.
    EXPECT_EQ(chunk("abcd efghi", 5), (Chunks{"abcd", "efghi"}));
    // 11 units: the tail after the cut is exactly the limit.
    EXPECT_EQ(chunk("abcde fghij", 5), (Chunks{"abcde", "fghij"}));
    EXPECT_EQ(chunk("abcde, fghij", 6), (Chunks{"abcde,", "fghij"}));
}

TEST(PhonemeChunker, DropsWhiteSpaceBetweenChunks) {
    auto chunks = chunk("   one two   three    four five  ", 8);
    EXPECT_EQ(chunks, (Chunks{"one two", "three", "four", "five"}));
    for (const auto& c : chunks) {
        EXPECT_FALSE(c.empty());
        EXPECT_EQ(c, unicode::trimWhitespaceAndNewlines(c));
    }
    EXPECT_EQ(chunk("ab\ncd\nef", 3), (Chunks{"ab", "cd", "ef"}));
}

TEST(PhonemeChunker, CountsScalarsOrCharacters) {
    // Five letters each with a combining mark: ten scalars, five characters.
    std::string marked;
    for (int i = 0; i < 5; ++i) marked += "a\u0303";
    EXPECT_EQ(chunk(marked, 5, false), Chunks{marked});
    auto byScalar = chunk(marked, 5, true);
    ASSERT_EQ(byScalar.size(), 2u);
    EXPECT_EQ(unicode::scalars(byScalar[0]).size(), 5u);
    EXPECT_EQ(unicode::scalars(byScalar[1]).size(), 5u);
    EXPECT_EQ(byScalar[0] + byScalar[1], marked);
    // Every chunk fits the limit in its own unit.
    std::string ipa = "\u00f0\u0259 k\u02b0\u00e6t s\u00e6t \u0251n \u00f0\u0259 m\u00e6t, \u0259nd \u00f0\u0259 d\u0254g s\u00e6t \u0251n \u00f0\u0259 l\u0252g.";
    for (int max : {1, 2, 3, 7, 13, 50}) {
        for (const auto& c : chunk(ipa, max, true)) EXPECT_LE(unicode::scalars(c).size(), static_cast<size_t>(max));
        for (const auto& c : chunk(ipa, max, false)) EXPECT_LE(unicode::graphemeCount(c), static_cast<size_t>(max));
    }
}

TEST(PhonemeChunker, RejectsALimitBelowOne) {
    EXPECT_THROW(chunk("abc", 0), std::invalid_argument);
    EXPECT_THROW(chunk("abc", -3), std::invalid_argument);
}
