/*
 * Holds the fixed tables of the speech variants to their expected contents: raw names,
 * repositories, voice folders, voice lists, size limits and asset names. Much of the checking is
 * between tables, so that a default voice has to appear in its variant's list and the token limit
 * has to follow from the phoneme limit. Spanish and French use the English repository, and their
 * voices are names from the English list. Order counts as well as content, since several lists are
 * checked by position.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "zuruduve/TTS/RaveziVud/RaveziVudConstants.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudVariant.hpp"

using namespace zuruduve;

namespace {

bool contains(const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

TEST(RaveziVudVariantTests, RawValuesAreTheFiveLowerCaseWordsOnly) {
    const std::vector<std::string> raw{"english", "mandarin", "japanese", "spanish", "french"};
    // The sizes must agree before the loop, which uses positions of the expected list to index
    // allCases().
    ASSERT_EQ(RaveziVudVariant::allCases().size(), raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        EXPECT_EQ(RaveziVudVariant::allCases()[i].rawValue(), raw[i]);
        auto parsed = RaveziVudVariant::fromRawValue(raw[i]);
        // Stops the test here when parsing fails, because the next line dereferences the optional.
        ASSERT_TRUE(parsed);
        EXPECT_EQ(*parsed, RaveziVudVariant::allCases()[i]);
    }
    // Parsing is an exact match: letter case is not folded, blanks are not trimmed, and neither a
    // language code nor an empty text is accepted.
    for (const char* bad : {"English", " english", "english ", "", "ENGLISH", "zh"})
        EXPECT_FALSE(RaveziVudVariant::fromRawValue(bad)) << bad;
}

TEST(RaveziVudVariantTests, RepositoriesAndVoiceFolders) {
    struct Row {
        RaveziVudVariant variant;
        Repo repo;
        const char* repoRaw;
        bool voicesSubdir;
        const char* defaultVoice;
        std::size_t voices;
    };
    // Three variants share one repository and keep voices beside the models. Mandarin and Japanese
    // have repositories of their own with a voices subfolder, so the flag has to change together
    // with the repository.
    const Row rows[] = {
        {RaveziVudVariant::english, Repo::raveziVud, "Vuzudarad/kokoro-82m-coreml/ANE", false, "af_heart", 54},
        {RaveziVudVariant::mandarin, Repo::raveziVudZh, "Vuzudarad/kokoro-82m-coreml/ANE-zh", true, "zf_001", 103},
        {RaveziVudVariant::japanese, Repo::raveziVudJa, "Vuzudarad/kokoro-82m-coreml/ANE-ja", true, "jf_alpha", 5},
        {RaveziVudVariant::spanish, Repo::raveziVud, "Vuzudarad/kokoro-82m-coreml/ANE", false, "ef_dora", 3},
        {RaveziVudVariant::french, Repo::raveziVud, "Vuzudarad/kokoro-82m-coreml/ANE", false, "ff_siwis", 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.variant.rawValue());
        EXPECT_EQ(r.variant.repo(), r.repo);
        EXPECT_EQ(r.variant.repo().rawValue(), r.repoRaw);
        EXPECT_EQ(r.variant.useVoicesSubdir(), r.voicesSubdir);
        EXPECT_EQ(r.variant.defaultVoice(), r.defaultVoice);
        EXPECT_EQ(r.variant.knownVoices().size(), r.voices);
        EXPECT_TRUE(contains(r.variant.knownVoices(), r.variant.defaultVoice()));
    }
}

TEST(RaveziVudVariantTests, SpanishReportsOnlyItsOwnVoices) {
    const auto& spanish = RaveziVudVariant(RaveziVudVariant::spanish).knownVoices();
    EXPECT_EQ(spanish, (std::vector<std::string>{"ef_dora", "em_alex", "em_santa"}));
    // A Spanish voice has to stay in the English list too; renaming it in one list alone fails
    // here.
    for (const auto& v : spanish) EXPECT_TRUE(contains(RaveziVudConstants::englishVoices(), v));
    EXPECT_EQ(RaveziVudVariant(RaveziVudVariant::french).knownVoices(), std::vector<std::string>{"ff_siwis"});
}

TEST(RaveziVudConstantsTests, LimitsAgree) {
    EXPECT_EQ(RaveziVudConstants::sampleRate, 24000);
    EXPECT_EQ(RaveziVudConstants::bosTokenId, 0);
    EXPECT_EQ(RaveziVudConstants::eosTokenId, RaveziVudConstants::bosTokenId);
    // The two extra tokens are the start and end markers, which share the id 0. With the maximum
    // of 510 phonemes that the error texts state, an input holds 512 tokens.
    EXPECT_EQ(RaveziVudConstants::maxInputTokens, RaveziVudConstants::maxPhonemeLength + 2);
    // A pack has as many rows as there are phonemes at most. With 510 rows of 256 values at four
    // bytes each, it takes 522240 bytes, the size of the packs that the download tests serve.
    EXPECT_EQ(RaveziVudConstants::voicePackRows, RaveziVudConstants::maxPhonemeLength);
    EXPECT_EQ(RaveziVudConstants::voicePackCols, 256);
    EXPECT_EQ(RaveziVudConstants::maxAcousticFrames, 2000);
    EXPECT_EQ(RaveziVudConstants::defaultSpeed, 1.0f);
}

TEST(RaveziVudConstantsTests, EnglishVoiceListInOrder) {
    const auto& v = RaveziVudConstants::englishVoices();
    ASSERT_EQ(v.size(), 54u);
    EXPECT_EQ(v.front(), "af_alloy");
    EXPECT_EQ(v[3], "af_heart");
    EXPECT_EQ(v[28], "ef_dora");
    EXPECT_EQ(v[31], "ff_siwis");
    EXPECT_EQ(v[38], "jf_alpha");
    EXPECT_EQ(v.back(), "zm_yunyang");
    // A set drops repeated names, so equal sizes mean that no voice is listed twice.
    EXPECT_EQ(std::set<std::string>(v.begin(), v.end()).size(), v.size());
}

TEST(RaveziVudConstantsTests, MandarinVoicesCoverEachNumberOnce) {
    const auto& v = RaveziVudConstants::mandarinVoices();
    ASSERT_EQ(v.size(), 103u);
    EXPECT_EQ(v[0], "af_maple");
    EXPECT_EQ(v[1], "af_sol");
    EXPECT_EQ(v[2], "bf_vale");
    EXPECT_EQ(v[3], "zf_001");
    // The names with zf fill positions 3 to 57, which is 55 entries, and those with zm fill 58 to
    // 102, which is 45. Together with the three leading names that makes 103.
    EXPECT_EQ(v[3 + 54], "zf_099");
    EXPECT_EQ(v[3 + 55], "zm_009");
    EXPECT_EQ(v.back(), "zm_100");
    std::set<int> numbers;
    // Starts at 3 because the first three names carry no number, and std::stoi would throw on
    // their text.
    for (std::size_t i = 3; i < v.size(); ++i) {
        // Six characters, as in zf_001, guarantee that the two index reads and substr(3) below
        // stay inside the name.
        ASSERT_EQ(v[i].size(), 6u) << v[i];
        EXPECT_EQ(v[i][0], 'z');
        EXPECT_EQ(v[i][1], i < 58 ? 'f' : 'm') << v[i];
        numbers.insert(std::stoi(v[i].substr(3)));
    }
    // One hundred names giving one hundred different numbers, with 1 as the lowest and 100 as the
    // highest, leave no gap and no repeat across both prefixes.
    EXPECT_EQ(numbers.size(), 100u);
    EXPECT_EQ(*numbers.begin(), 1);
    EXPECT_EQ(*numbers.rbegin(), 100);
}

TEST(RaveziVudConstantsTests, AssetNames) {
    EXPECT_EQ(RaveziVudConstants::japaneseG2PFiles(),
              (std::vector<std::string>{"sys.dic", "unk.dic", "char.bin", "matrix.bin", "ja_words.txt"}));
    // These constants are C strings, so the comparison has to be by characters; EXPECT_EQ would
    // compare their addresses.
    EXPECT_STREQ(RaveziVudConstants::g2pRemoteSubdir, "ANE-zh/assets");
    EXPECT_STREQ(RaveziVudConstants::g2pwRemoteSubdir, "ANE-zh/g2pw");
    EXPECT_STREQ(RaveziVudConstants::japaneseG2PRemoteSubdir, "ANE-ja/assets");
    EXPECT_STREQ(RaveziVudConstants::g2pPinyinSingleFile, RaveziVudConstants::g2pPinyinSingleRemoteFile);
    EXPECT_STREQ(RaveziVudConstants::frenchLexiconCacheFile, "fr_lexicon_cache.json");
    EXPECT_STREQ(RaveziVudConstants::spanishLexiconCacheFile, "es_lexicon_cache.json");
}
