/*
 * Pins the cleaner's symbol table and the ids encode() draws from it. The table rows sample both
 * ends of the 0 to 176 range; the encoding rows show the optional leading pad 0 and the dropping
 * of characters the table lacks.
 */
#include <gtest/gtest.h>

#include "zuruduve/TTS/StyleTTS2/StyleTTS2TextCleaner.hpp"

using namespace zuruduve;
using Ids = std::vector<std::int32_t>;

TEST(StyleTTS2TextCleanerTests, TableLayout) {
    EXPECT_EQ(StyleTTS2TextCleaner::vocabularySize(), 177u);
    const auto& d = StyleTTS2TextCleaner::dictionary();
    const std::pair<const char*, int> rows[] = {{"$", 0},       {";", 1},       {" ", 16},  {"A", 17},
                                                {"a", 43},      {"\u0251", 69}, {"\u00E7", 78},
                                                {"'\u0329", 174}, {"'", 175},   {"\u1D7B", 176}};
    for (const auto& [symbol, id] : rows) {
        ASSERT_TRUE(d.count(symbol)) << symbol;
        EXPECT_EQ(d.at(symbol), id) << symbol;
    }
}

TEST(StyleTTS2TextCleanerTests, Encoding) {
    struct Row {
        const char* text;
        bool pad;
        Ids ids;
    };
    // A letter is matched together with its combining marks: c plus cedilla equals the composed
    // symbol 78, while n plus U+0329 is dropped whole instead of leaving a plain n.
    const Row rows[] = {
        {"", true, {0}},
        {"", false, {}},
        {"h\u025Bl\u02C8o\u028A", true, {0, 50, 86, 54, 156, 57, 135}},
        {"a1b", false, {43, 44}},
        {"#\u0436\t", false, {}},
        {"c\u0327", false, {78}},
        {"n\u0329", false, {}},
        {"'\u0329'", false, {174, 175}},
    };
    for (const Row& r : rows) EXPECT_EQ(StyleTTS2TextCleaner::encode(r.text, r.pad), r.ids) << r.text;
}
