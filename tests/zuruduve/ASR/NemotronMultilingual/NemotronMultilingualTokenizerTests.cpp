/*
 * Checks how the multilingual tokenizer turns ids into text while taking language tags out of it.
 * Tag ids come from the caller as a set and their pieces from the vocabulary, so the tests cover
 * tags without a piece, pieces that are not tags and two tags with the same piece. Most cases run
 * on the small vocabulary built by make(); the last test reads one from disk.
 */
#include <gtest/gtest.h>

#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMultilingualTokenizer.hpp"

using zuruduve::NemotronMultilingualDecoded;
using zuruduve::NemotronMultilingualTokenizer;
using zuruduve::Tokenizer;

namespace {

NemotronMultilingualTokenizer make(std::set<std::int64_t> tags = {5, 7, 8, 9}) {
    const std::string json = R"({"7": "<de>", "8": "<en>", "9": "en", "12": "<it>", "10": "\u2581Guten",
        "11": "\u2581Tag", "20": "\u2581a", "21": "\u2581", "22": "\u2581b", "30": "<fr>", "31": "<fr>"})";
    // Id 12 joins whatever set the caller passes. Id 5 of the default set has no entry in the
    // vocabulary above, which gives the decode cases a tag without a piece.
    tags.insert(12);
    return NemotronMultilingualTokenizer(Tokenizer::fromJson(json, "test"), std::move(tags));
}

struct DecodeCase {
    std::vector<std::int64_t> ids;
    std::string text;
    std::optional<std::string> language;
};

}  // namespace

TEST(NemotronMultilingualTokenizer, DecodesWithoutTagsAndReportsTheFirstLanguage) {
    const auto tokenizer = make();
    const std::vector<DecodeCase> cases{
        {{}, "", std::nullopt},
        {{7, 10, 11}, "Guten Tag", "de"},
        {{10, 7, 11}, "Guten Tag", "de"},
        {{7, 10, 8}, "Guten", "de"},
        {{5, 12, 10}, "Guten", "it"},  // a tag without a piece leaves the language open
        {{9, 11}, "Tag", "en"},        // a tag piece without brackets
        {{20, 21, 22}, "a b", std::nullopt},
        {{21, 21}, "", std::nullopt},
        {{10, 99, 11}, "Guten Tag", std::nullopt},  // an unknown id leaves no space
    };
    // The first tag with a piece decides: {7, 10, 8} reports de although en follows. In {20, 21,
    // 22} the lone word mark adds no second space, so the text is "a b".
    for (const auto& c : cases) {
        const NemotronMultilingualDecoded d = tokenizer.decode(c.ids);
        EXPECT_EQ(d.text, c.text) << testing::PrintToString(c.ids);
        EXPECT_EQ(d.detectedLanguage, c.language) << testing::PrintToString(c.ids);
    }
}

TEST(NemotronMultilingualTokenizer, FindsTagIdsAndPicksTheLowestOfDuplicates) {
    // Both 30 and 31 are stored as <fr>, and the lookup must answer 30 whatever order the ids are
    // written in here.
    const auto tokenizer = make({7, 8, 31, 30});
    EXPECT_EQ(tokenizer.langTagTokenId("de"), 7);
    EXPECT_EQ(tokenizer.langTagTokenId("DE"), std::nullopt);
    EXPECT_EQ(tokenizer.langTagTokenId("fr"), 30);
    EXPECT_EQ(tokenizer.rawToken(7), "<de>");
    EXPECT_EQ(tokenizer.rawToken(10), "\u2581Guten");
    EXPECT_EQ(tokenizer.rawToken(99), std::nullopt);
    // The piece exists, but its id is not in the tag set, so the lookup finds nothing.
    const NemotronMultilingualTokenizer untagged(Tokenizer::fromJson(R"({"7": "<de>"})", "test"), {});
    EXPECT_EQ(untagged.langTagTokenId("de"), std::nullopt);
}

// Both ends must match on separate characters: "<>" becomes empty, while a single "<" stays.
TEST(NemotronMultilingualTokenizer, StripsOnlyAPairOfBrackets) {
    const std::vector<std::pair<std::string, std::string>> cases{
        {"<fr>", "fr"}, {"<>", ""}, {"<", "<"}, {"<ja", "<ja"}, {"ja>", "ja>"}, {"ja", "ja"}, {"", ""}};
    for (const auto& [in, out] : cases) EXPECT_EQ(NemotronMultilingualTokenizer::stripAngleBrackets(in), out) << in;
}

TEST(NemotronMultilingualTokenizer, AMissingVocabularyFileThrows) {
    testsupport::TempDirectory dir;
    // This must run before the file is written below, since the same path is then used for the
    // successful read.
    EXPECT_ANY_THROW(NemotronMultilingualTokenizer(dir / "tokenizer.json", {7}));
    testsupport::writeFile(dir / "tokenizer.json", R"({"7": "<de>", "3": "\u2581hi"})");
    const NemotronMultilingualTokenizer read(dir / "tokenizer.json", {7});
    EXPECT_EQ(read.decode(std::vector<std::int64_t>{7, 3}), (NemotronMultilingualDecoded{"hi", "de"}));
}
