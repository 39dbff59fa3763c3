// Language codes, prompt prefixes and the mapping from Kokoro voice names.
#include <gtest/gtest.h>

#include "zuruduve/TTS/G2P/MultilingualG2PLanguage.hpp"

using namespace zuruduve;
namespace lang = zuruduve::multilingualg2planguage;

// Checks the fixed tables that tie each language to its code, its prompt prefix and its Kokoro
// voices. A code and its enum value must convert both ways, and the order of the list is part of
// the contract. Text that matches nothing gives nullopt, never a default language.
TEST(MultilingualG2PLanguage, CodesInDeclarationOrder) {
    const std::vector<std::string> expected{"eng-us", "eng-uk", "spa", "fra", "hin", "ita", "jpn", "por-bz", "cmn"};
    ASSERT_EQ(lang::allCases().size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(lang::rawValue(lang::allCases()[i]), expected[i]);
        EXPECT_EQ(lang::charsiuCode(lang::allCases()[i]), expected[i]);
        EXPECT_EQ(lang::fromRawValue(expected[i]), lang::allCases()[i]);
    }
}

// Nothing is trimmed, folded or shortened, so a caller has to pass the code exactly as listed.
TEST(MultilingualG2PLanguage, RawValuesAreExact) {
    EXPECT_EQ(lang::fromRawValue("fra"), MultilingualG2PLanguage::french);
    EXPECT_EQ(lang::fromRawValue("FRA"), std::nullopt);
    EXPECT_EQ(lang::fromRawValue("fr"), std::nullopt);
    EXPECT_EQ(lang::fromRawValue(""), std::nullopt);
    EXPECT_EQ(lang::fromRawValue(" fra"), std::nullopt);
}

// The prefix adds four characters to the code, including the space at the end: 3 + 4 = 7 for "fra"
// and 6 + 4 = 10 for "por-bz".
TEST(MultilingualG2PLanguage, PrefixWrapsTheCode) {
    EXPECT_EQ(lang::prefix(MultilingualG2PLanguage::french), "<fra>: ");
    EXPECT_EQ(lang::prefix(MultilingualG2PLanguage::french).size(), 7u);
    EXPECT_EQ(lang::prefix(MultilingualG2PLanguage::brazilianPortuguese), "<por-bz>: ");
    EXPECT_EQ(lang::prefix(MultilingualG2PLanguage::brazilianPortuguese).size(), 10u);
}

// The first two characters decide, and "af" alone is enough. A known first letter does not
// suffice, as "ax_heart" shows; the case counts, and so does the order, since "ff" is French but
// "fa" is nothing.
TEST(MultilingualG2PLanguage, FromKokoroVoice) {
    struct Case {
        const char* voice;
        std::optional<MultilingualG2PLanguage> language;
    };
    const Case cases[] = {
        {"ff_siwis", MultilingualG2PLanguage::french},
        {"zf_001", MultilingualG2PLanguage::mandarinChinese},
        {"ef_dora", MultilingualG2PLanguage::spanish},
        {"af", MultilingualG2PLanguage::americanEnglish},
        {"am_adam", MultilingualG2PLanguage::americanEnglish},
        {"bm_lewis", MultilingualG2PLanguage::britishEnglish},
        {"hf_alpha", MultilingualG2PLanguage::hindi},
        {"im_nicola", MultilingualG2PLanguage::italian},
        {"jm_kumo", MultilingualG2PLanguage::japanese},
        {"pf_dora", MultilingualG2PLanguage::brazilianPortuguese},
        {"a", std::nullopt},
        {"", std::nullopt},
        {"kf_x", std::nullopt},
        {"Af_heart", std::nullopt},
        {"ax_heart", std::nullopt},
        {"fa", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(lang::fromKokoroVoice(c.voice), c.language) << c.voice;
}
