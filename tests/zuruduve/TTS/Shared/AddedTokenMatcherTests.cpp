// Cutting text at added tokens: the index built at load picks what a scan of
// the whole list in order picks, on overlapping and canonically equivalent
// contents.
#include "zuruduve/TTS/Shared/AddedTokenMatcher.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/system/Unicode.hpp"

using namespace zuruduve;
namespace unicode = platform::system::unicode;

namespace {

// The rule as written: at each character the first token of the list whose
// content is canonically equal to the next characters.
std::vector<TokenizerText::Segment> scanEveryToken(const std::string& text,
                                                   const std::vector<TokenizerText::AddedToken>& tokens,
                                                   const char* onlyAt) {
    std::vector<TokenizerText::Segment> out;
    const auto chars = unicode::graphemes(text);
    std::string pending;
    for (std::size_t i = 0; i < chars.size();) {
        const TokenizerText::AddedToken* match = nullptr;
        for (const auto& t : tokens) {
            if ((onlyAt && chars[i] != onlyAt) || chars.size() - i < t.characters) continue;
            std::string window;
            for (std::size_t k = 0; k < t.characters; ++k) window += chars[i + k];
            if (unicode::canonicallyEqual(window, t.content)) {
                match = &t;
                break;
            }
        }
        if (!match) {
            pending += chars[i++];
            continue;
        }
        if (!pending.empty()) out.push_back({false, 0, std::exchange(pending, {})});
        out.push_back({true, match->id, {}});
        i += match->characters;
    }
    if (!pending.empty()) out.push_back({false, 0, pending});
    return out;
}

std::string describe(const std::vector<TokenizerText::Segment>& segments) {
    std::string s;
    for (const auto& seg : segments) s += seg.added ? "<" + std::to_string(seg.id) + ">" : "[" + seg.text + "]";
    return s;
}

// Overlapping contents: prefixes of each other, shared middles, equal
// lengths in both orders, a decomposed and a precomposed "é", a combining
// mark that makes one character of its base.
const std::vector<std::pair<std::string, std::int64_t>> kOverlapping = {
    {"ab", 1},       {"abc", 2},     {"bcd", 3},    {"a", 4},           {"cd", 5},         {"dc", 6},
    {"[x]", 7},      {"[x", 8},      {"x]", 9},     {"e\u0301t", 10},   {"\u00e9", 11},    {"abcd", 12},
    {"bc", 13},      {"ab", 14},     {"c\u0327", 15}, {"<|e|>", 16},    {"[", 17},         {"\u00e9t\u00e9", 18},
};

}  // namespace

TEST(AddedTokenMatcher, PicksWhatAScanOfTheListPicks) {
    const auto tokens = TokenizerText::sortedAddedTokens(kOverlapping);
    const AddedTokenMatcher matcher(tokens);
    const struct {
        const char* text;
        const char* onlyAt;
        const char* cut;  // derived by hand from the rule
    } cases[] = {
        {"abcd", nullptr, "<12>"},
        {"abcabc", nullptr, "<2><2>"},
        {"xabdc", nullptr, "[x]<1><6>"},
        {"aab", nullptr, "<4><1>"},
        {"[x]y", nullptr, "<7>[y]"},
        {"[x]y", "[", "<7>[y]"},
        {"z[xy", "[", "[z]<8>[y]"},
        {"x]", "[", "[x]]"},
        {"e\u0301te\u0301", nullptr, "<18>"},       // decomposed text, precomposed token
        {"\u00e9t", nullptr, "<10>"},               // precomposed text, decomposed token
        {"\u00e9", nullptr, "<11>"},
        {"c\u0327d", nullptr, "<15>[d]"},           // "ç" is one character: "cd" cannot take its "c"
        {"", nullptr, ""},
        {"zzz", nullptr, "[zzz]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(describe(matcher.split(c.text, c.onlyAt)), c.cut) << c.text;
        EXPECT_EQ(describe(matcher.split(c.text, c.onlyAt)), describe(scanEveryToken(c.text, tokens, c.onlyAt)))
            << c.text;
    }
}

TEST(AddedTokenMatcher, AgreesWithTheScanOnRandomTextsOfTheTokensPieces) {
    const auto tokens = TokenizerText::sortedAddedTokens(kOverlapping);
    const AddedTokenMatcher matcher(tokens);
    const std::vector<std::string> pieces = {"a", "b", "c", "d", "[", "x", "]", "e", "\u0301", "\u00e9", "t",
                                             "\u0327", "<|", "|>", " "};
    std::mt19937 random(17);
    for (int n = 0; n < 2000; ++n) {
        std::string text;
        const int length = static_cast<int>(random() % 12);
        for (int k = 0; k < length; ++k) text += pieces[random() % pieces.size()];
        const char* onlyAt = n % 3 == 0 ? "[" : nullptr;
        ASSERT_EQ(describe(matcher.split(text, onlyAt)), describe(scanEveryToken(text, tokens, onlyAt))) << text;
    }
}

TEST(AddedTokenMatcher, NoTokensLeaveTheTextWhole) {
    const AddedTokenMatcher none;
    EXPECT_EQ(describe(none.split("ab")), "[ab]");
    EXPECT_TRUE(none.split("").empty());
}
