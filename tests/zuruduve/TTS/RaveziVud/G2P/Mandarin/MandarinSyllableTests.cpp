// Pinyin syllables: the tone-mark and digit forms, their bopomofo encoding,
// erhua merging and both tone-sandhi operations.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinBopomofoMap.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinErhua.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinPinyinNormalizer.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinToneSandhi.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinToneSandhiPOS.hpp"

using namespace zuruduve;
using Syllable = MandarinPinyinNormalizer::Syllable;
using Syllables = std::vector<Syllable>;

namespace {

// "hua1 er5" -> syllables; a trailing "r" marks erhua ("hua1r").
Syllables parse(const std::string& text) {
    // Words must be separated by exactly one space, and each needs a tone digit, since the last
    // character is read without a check. An empty text gives an empty list.
    Syllables out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        std::string word = text.substr(at, end - at);
        Syllable s;
        // The digit before the "r" tells the erhua mark from a plain final r. "er2" ends in its
        // digit and is left alone. The cast is needed because isdigit is undefined for negative
        // char values.
        if (word.back() == 'r' && word.size() >= 2 && std::isdigit(static_cast<unsigned char>(word[word.size() - 2]))) {
            s.erhua = true;
            word.pop_back();
        }
        // With any "r" gone, the digit is last: "hua1r" is now "hua1" and gives tone 1 and base
        // "hua".
        s.tone = word.back() - '0';
        word.pop_back();
        s.base = word;
        out.push_back(s);
        // After the last word this is one past the text's size, which ends the loop.
        at = end + 1;
    }
    return out;
}

}  // namespace

TEST(MandarinPinyinNormalizer, ToneMarkForm) {
    // A syllable without a mark gets tone 5, and ü becomes v. Case is kept. A digit is no tone in
    // this form, so "ma1" keeps it in the base and gets tone 5. Marks written as combining
    // characters give the same result as precomposed letters.
    const std::vector<std::pair<std::string, Syllable>> cases = {
        {"zhōng", {"zhong", 1, false}}, {"nǚ", {"nv", 3, false}},      {"lüè", {"lve", 4, false}},
        {"ma", {"ma", 5, false}},       {"ḿ", {"m", 2, false}},        {"Zhōng", {"Zhong", 1, false}},
        {"ma1", {"ma1", 5, false}},     {"zho\u0304ng", {"zhong", 1, false}},  // combining macron
        {"lu\u0308e\u0300", {"lve", 4, false}},
    };
    for (const auto& [input, expected] : cases) EXPECT_EQ(MandarinPinyinNormalizer::normalize(input), expected) << input;
}

TEST(MandarinPinyinNormalizer, DigitForm) {
    EXPECT_EQ(MandarinPinyinNormalizer::parseDigitForm("zhong1"), (Syllable{"zhong", 1, false}));
    // Unlike normalize, this form lowers the case: "LÜ4" becomes "lv" with tone 4.
    EXPECT_EQ(MandarinPinyinNormalizer::parseDigitForm("LÜ4"), (Syllable{"lv", 4, false}));
    EXPECT_EQ(MandarinPinyinNormalizer::parseDigitForm("lv4"), (Syllable{"lv", 4, false}));
    EXPECT_EQ(MandarinPinyinNormalizer::parseDigitForm("er5"), (Syllable{"er", 5, false}));
    // A missing digit, a tone outside 1 to 5, a missing base, a tone mark beside the digit and the
    // "u:" spelling are all refused with nullopt, not with an exception.
    for (const char* bad : {"zhong", "zhong0", "zhong6", "1", "zhōng1", "nu:3", ""})
        EXPECT_EQ(MandarinPinyinNormalizer::parseDigitForm(bad), std::nullopt) << bad;
}

TEST(MandarinBopomofoMap, EncodesInitialsFinalsErhuaAndTones) {
    struct Case {
        const char* syllable;
        int tone;
        bool erhua;
        std::optional<std::string> expected;
    };
    // The result is initial, final, ㄦ for erhua, then the tone digit: "hua" with tone 1 and erhua
    // is ㄏ, 穵, ㄦ, 1. The same letter can need another symbol by its initial: the i of "zi" is ㄭ
    // but that of "shi" is 十, and the u of "ju" is ㄩ. A tone outside 1 to 5 only leaves out the
    // digit, while an unknown syllable gives nullopt; ü must come as v, so "lue" fails where "lve"
    // works.
    const std::vector<Case> cases = {
        {"zhong", 1, false, "ㄓ中1"}, {"shi", 4, false, "ㄕ十4"},  {"zi", 3, false, "ㄗㄭ3"},   {"zhi", 1, false, "ㄓ十1"},
        {"lv", 4, false, "ㄌㄩ4"},    {"ju", 2, false, "ㄐㄩ2"},   {"xue", 2, false, "ㄒ月2"},  {"quan", 2, false, "ㄑ元2"},
        {"jun", 4, false, "ㄐ云4"},   {"nve", 4, false, "ㄋ月4"},  {"gui", 4, false, "ㄍ为4"},  {"dun", 4, false, "ㄉ文4"},
        {"liu", 2, false, "ㄌ又2"},   {"yi", 1, false, "ㄧ1"},     {"wo", 3, false, "我3"},     {"wu", 3, false, "ㄨ3"},
        {"yu", 2, false, "ㄩ2"},      {"yue", 4, false, "月4"},    {"yuan", 2, false, "元2"},   {"a", 1, false, "ㄚ1"},
        {"er", 2, false, "ㄦ2"},      {"hua", 1, true, "ㄏ穵ㄦ1"}, {"m", 2, false, "ㄇ2"},     {"ng", 1, false, std::nullopt},
        {"yo", 1, false, std::nullopt}, {"hm", 1, false, std::nullopt}, {"lue", 4, false, std::nullopt},
        {"o", 0, false, "ㄛ"},        {"ma", 6, false, "ㄇㄚ"},     {"", 1, false, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MandarinBopomofoMap::encode(c.syllable, c.tone, c.erhua), c.expected) << c.syllable << c.tone;
    // The exact sizes pin the tables, so adding or losing an entry shows up here even if no case
    // above uses it.
    EXPECT_EQ(MandarinBopomofoMap::initialMap().size(), 21u);
    EXPECT_EQ(MandarinBopomofoMap::finalMap().size(), 38u);
    EXPECT_EQ(MandarinBopomofoMap::allowedPunctuation().size(), 15u);
    EXPECT_EQ(MandarinBopomofoMap::normalizePinyinForLookup("wen"), "uen");
    // The respelling applies to whole syllables, not to prefixes: "wenn" is not touched.
    EXPECT_EQ(MandarinBopomofoMap::normalizePinyinForLookup("wenn"), "wenn");
}

TEST(MandarinErhua, MergesErIntoTheSyllableBefore) {
    // The er disappears and its tone with it; the syllable before keeps its own tone. A first er
    // has nothing to join, and a syllable takes only one: the second er of "ta1 er2 er2" stays.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"hua1 er5", "hua1r"}, {"er2 zi5", "er2 zi5"}, {"ta1 er2 er2", "ta1r er2"}, {"nv3 er2", "nv3r"},
        {"hua1", "hua1"},
    };
    for (const auto& [input, expected] : cases) {
        auto s = parse(input);
        MandarinErhua::merge(s);
        EXPECT_EQ(s, parse(expected)) << input;
    }
    Syllables none;
    MandarinErhua::merge(none);
    EXPECT_TRUE(none.empty());
}

TEST(MandarinErhua, WithSourcesOnlyTheErhuaCharacterMerges) {
    // 十二 (shi2 er4): 二 is a syllable of its own; 花儿 merges; unknown sources keep the plain rule.
    auto s = parse("shi2 er4 hua1 er2 ta1 er2");
    std::vector<std::string> sources = {"十", "二", "花", "儿", "", ""};
    // The sources run parallel to the syllables, so merging must remove the er's entry from both
    // lists. Six entries become four here, and a later step can still pair them by index.
    MandarinErhua::merge(s, sources);
    EXPECT_EQ(s, parse("shi2 er4 hua1r ta1r"));
    EXPECT_EQ(sources, (std::vector<std::string>{"十", "二", "花", ""}));
    auto er = parse("ran2 er2");
    std::vector<std::string> conjunction = {"然", "而"};
    MandarinErhua::merge(er, conjunction);
    // 而 is read er2 as well, but its source is not 儿, so 然而 keeps two syllables.
    EXPECT_EQ(er, parse("ran2 er2"));
}

TEST(MandarinToneSandhi, BuYiAndThirdToneRuns) {
    // bu4 turns to tone 2 before a fourth tone. yi1 turns to tone 2 before a fourth tone, to tone
    // 4 before a first or third, and stays before a neutral one. In a run of third tones all but
    // the last become tone 2, so "wo3 hen3 hao3" gives 2, 2, 3.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"bu4 shi4", "bu2 shi4"},      {"bu4 hao3", "bu4 hao3"},   {"yi1 ding4", "yi2 ding4"},
        {"yi1 tian1", "yi4 tian1"},    {"yi1 ge5", "yi1 ge5"},     {"ni3 hao3", "ni2 hao3"},
        {"wo3 hen3 hao3", "wo2 hen2 hao3"}, {"yi1 bai3 wu3", "yi4 bai2 wu3"}, {"hao3", "hao3"},
    };
    for (const auto& [input, expected] : cases) {
        auto s = parse(input);
        MandarinToneSandhi::apply(s);
        EXPECT_EQ(s, parse(expected)) << input;
    }
}

TEST(MandarinToneSandhi, WithSourcesOnlyBuAndYiTakeTheirRules) {
    struct Case {
        const char* input;
        std::vector<std::string> sources;
        const char* expected;
    };
    // 部 and 医 share their base and tone with 不 and 一, so only the source character can tell them
    // apart. An empty source falls back to the base alone.
    const std::vector<Case> cases = {
        {"bu4 fen4", {"部", "分"}, "bu4 fen4"},   // 部分
        {"yi1 sheng1", {"医", "生"}, "yi1 sheng1"},  // 医生
        {"yi1 yuan4", {"医", "院"}, "yi1 yuan4"},    // 医院
        {"yi1 bai3", {"一", "百"}, "yi4 bai3"},
        {"bu4 shi4", {"不", "是"}, "bu2 shi4"},
        {"yi1 ding4", {"", ""}, "yi2 ding4"},        // unknown source: by base
    };
    for (const auto& c : cases) {
        auto s = parse(c.input);
        MandarinToneSandhi::apply(s, c.sources);
        EXPECT_EQ(s, parse(c.expected)) << c.input;
    }
}

TEST(MandarinToneSandhiPOS, WordsAndTags) {
    using Range = MandarinToneSandhiPOS::Range;
    struct Case {
        const char* input;
        std::vector<Range> words;
        std::vector<std::string> tags;
        const char* expected;
    };
    // A range gives the first syllable and the one past the last: {1, 3} covers 1 and 2. Word
    // limits change the outcome: xiao3 keeps its tone before the word "lao3 hu3", while the run in
    // "zhan3 lan3 guan3" crosses between two nouns. yi1 stays when it and er4 are separate
    // numerals but changes inside one word. Without words the bu4 rule still works.
    const std::vector<Case> cases = {
        {"xiao3 lao3 hu3", {{0, 1}, {1, 3}}, {"a", "n"}, "xiao3 lao2 hu3"},
        {"zhan3 lan3 guan3", {{0, 2}, {2, 3}}, {"n", "n"}, "zhan2 lan2 guan3"},
        {"shi4 bu4 shi4", {{0, 1}, {1, 2}, {2, 3}}, {"v", "d", "v"}, "shi4 bu4 shi4"},
        {"yi1 er4", {{0, 1}, {1, 2}}, {"m", "m"}, "yi1 er4"},
        {"yi1 er4", {{0, 2}}, {"m"}, "yi2 er4"},
        {"bu4 qu4", {}, {}, "bu2 qu4"},
        {"ni3 hao3", {}, {}, "ni3 hao3"},  // no words: no third-tone sandhi
    };
    for (const auto& c : cases) {
        auto s = parse(c.input);
        MandarinToneSandhiPOS::apply(s, c.words, c.tags);
        EXPECT_EQ(s, parse(c.expected)) << c.input;
    }
    auto s = parse("ni3 hao3");
    // Each call breaks one precondition: a tag for every word, an end within the two syllables,
    // and a start not behind the end.
    EXPECT_THROW(MandarinToneSandhiPOS::apply(s, {{0, 2}}, {}), std::invalid_argument);
    EXPECT_THROW(MandarinToneSandhiPOS::apply(s, {{0, 3}}, {"n"}), std::invalid_argument);
    EXPECT_THROW(MandarinToneSandhiPOS::apply(s, {{2, 1}}, {"n"}), std::invalid_argument);
    // The arguments must be checked before any tone is changed; the range {0, 2} would otherwise
    // have given "ni2 hao3".
    EXPECT_EQ(s, parse("ni3 hao3"));
}
