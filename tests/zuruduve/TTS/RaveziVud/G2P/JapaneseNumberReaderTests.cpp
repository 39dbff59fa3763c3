/*
 * Runs digit strings through the number reader and compares each result with the expected hiragana
 * reading, then checks the size of the reader's table.
 */
#include <gtest/gtest.h>

#include "zuruduve/TTS/RaveziVud/G2P/Japanese/JapaneseNumberReader.hpp"

using zuruduve::JapaneseNumberReader;

TEST(JapaneseNumberReaderTests, Readings) {
    // Up to nine digits read by place value, while ten digits read one by one, leading zeros
    // included: "0010" gives じゅう but "0000000001" spells out its nine zeros. In "1a2" the letter
    // still takes up the tens place, so the reading is ひゃく, a bare じゅう, then に.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"0", "ゼロ"},
        {"007", "なな"},
        {"11", "じゅういち"},
        {"20", "にじゅう"},
        {"250", "にひゃくごじゅう"},
        {"1000", "せん"},
        {"8800", "はっせんはっぴゃく"},
        {"10000", "いちまん"},
        {"11000", "いちまんいっせん"},
        {"10000000", "いっせんまん"},
        {"100000000", "いちおく"},
        {"123456789", "いちおくにせんさんびゃくよんじゅうごまんろくせんななひゃくはちじゅうきゅう"},
        {"1234567890", "いちにさんよんごろくななはちきゅうゼロ"},
        // Grouped and decimal numbers.
        {"1,000", "せん"},
        {"3.14", "さんてんいちよん"},
        {"12,345.05", "いちまんにせんさんびゃくよんじゅうごてんゼロご"},
        // Edges.
        {"", ""},
        {",,,", ""},
        {"000", "ゼロ"},
        {"0010", "じゅう"},
        {"10", "じゅう"},
        {"305", "さんびゃくご"},
        {"300", "さんびゃく"},
        {"600", "ろっぴゃく"},
        {"3000", "さんぜん"},
        {"1010", "せんじゅう"},
        {"1001", "せんいち"},
        {"2111", "にせんひゃくじゅういち"},
        {"100010000", "いちおくいちまん"},
        {"100000001", "いちおくいち"},
        {"0000000001", "ゼロゼロゼロゼロゼロゼロゼロゼロゼロいち"},
        {"1a2", "ひゃくじゅうに"},  // a character that is not a digit reads as nothing
    };
    for (const auto& [digits, reading] : cases) EXPECT_EQ(JapaneseNumberReader::hiragana(digits), reading) << digits;
    EXPECT_EQ(JapaneseNumberReader::table().size(), 22u);
}
