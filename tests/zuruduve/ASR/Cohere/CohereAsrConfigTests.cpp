// Languages, prompts and error texts of the Cohere recogniser.
#include <gtest/gtest.h>

#include <array>
#include <set>

#include "zuruduve/ASR/Cohere/CohereAsrConfig.hpp"
#include "zuruduve/ASR/Cohere/CohereAsrError.hpp"

using namespace zuruduve;
using Language = CohereAsrConfig::Language;

TEST(CohereAsrConfigTest, LanguagesInOrderWithTheirTokens) {
    struct Row {
        const char* code;
        const char* name;
        int token;
    };
    // The rows stand in the order of allCases(), since the loop compares by index: moving a
    // language fails here even if its code, name and token are unchanged. The code is also looked
    // up again, to show that it leads back to the same language.
    const std::array<Row, 14> rows = {{{"en", "English", 62},   {"fr", "French", 69},      {"de", "German", 76},
                                       {"es", "Spanish", 169},  {"it", "Italian", 97},     {"pt", "Portuguese", 149},
                                       {"nl", "Dutch", 60},     {"pl", "Polish", 148},     {"el", "Greek", 77},
                                       {"ar", "Arabic", 28},    {"ja", "Japanese", 98},    {"zh", "Chinese", 50},
                                       {"vi", "Vietnamese", 194}, {"ko", "Korean", 110}}};
    const auto& all = Language::allCases();
    for (std::size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(all[i].rawValue(), rows[i].code);
        EXPECT_EQ(all[i].englishName(), rows[i].name);
        EXPECT_EQ(all[i].tokenId(), rows[i].token);
        EXPECT_EQ(Language::fromRawValue(rows[i].code), all[i]);
    }
    // The lookup is exact. Upper case, an English name, a trailing space, the empty string and a
    // code outside the table all give an empty result rather than a near match.
    for (const char* bad : {"EN", "", "english", "en ", "yue"}) EXPECT_FALSE(Language::fromRawValue(bad)) << bad;
}

TEST(CohereAsrConfigTest, PromptCarriesTheLanguageTwice) {
    // Positions 4 and 5, counted from zero, hold the language's token id from the table above: 62
    // for English and 110 for Korean. The other eight ids do not change with the language.
    EXPECT_EQ(Language(Language::english).promptSequence(),
              (std::array<int, 10>{13764, 7, 4, 16, 62, 62, 5, 9, 11, 13}));
    EXPECT_EQ(Language(Language::korean).promptSequence(),
              (std::array<int, 10>{13764, 7, 4, 16, 110, 110, 5, 9, 11, 13}));
}

TEST(CohereAsrConfigTest, WindowConstantsAgree) {
    // Code that cuts audio uses the sample count, while the hop and overlap are given in seconds,
    // so the constants must move together. The casts make the comparison one of whole seconds.
    EXPECT_EQ(CohereAsrConfig::maxSamples, int(CohereAsrConfig::maxAudioSeconds) * CohereAsrConfig::sampleRate);
    EXPECT_EQ(int(CohereAsrConfig::chunkHopSeconds + CohereAsrConfig::chunkOverlapSeconds),
              int(CohereAsrConfig::maxAudioSeconds));
}

TEST(CohereAsrErrorTest, DescriptionsArePrefixAndDetail) {
    using E = CohereAsrError;
    const std::vector<std::pair<E, std::string>> cases = {
        {E::modelNotFound("x"), "Model not found: x"},
        {E::encodingFailed("Encoder output missing 'hidden_states'"),
         "Encoding failed: Encoder output missing 'hidden_states'"},
        {E::decodingFailed("y"), "Decoding failed: y"},
        {E::invalidInput("Audio too short to extract mel features"),
         "Invalid input: Audio too short to extract mel features"},
        {E::generationFailed("z"), "Generation failed: z"},
    };
    // Collects the kinds so that the size check below proves them distinct: two factories sharing
    // a kind would leave the set smaller than the table.
    std::set<E::Kind> kinds;
    for (const auto& [e, text] : cases) {
        EXPECT_EQ(std::string(e.what()), text);
        EXPECT_EQ(e.errorDescription(), text);
        kinds.insert(e.kind());
    }
    EXPECT_EQ(kinds.size(), cases.size());
    EXPECT_EQ(E::invalidInput("a"), E::invalidInput("a"));
    // The details are equal here, so the kind alone must make the two errors differ.
    EXPECT_FALSE(E::invalidInput("a") == E::decodingFailed("a"));
}
