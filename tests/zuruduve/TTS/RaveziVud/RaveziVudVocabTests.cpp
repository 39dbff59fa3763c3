#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/Caught.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudError.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudVocab.hpp"

using namespace zuruduve;
using testsupport::caught;
using testsupport::TempDirectory;
using testsupport::writeFile;

namespace {

RaveziVudVocab loadVocabText(const TempDirectory& dir, const std::string& json) {
    writeFile(dir / "vocab.json", json);
    return RaveziVudVocab::load(dir / "vocab.json");
}

std::string repeated(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

}  // namespace

TEST(RaveziVudVocabTests, EncodesWithBoundaryZerosAndDropsUnknownScalars) {
    const RaveziVudVocab vocab(RaveziVudVocab::Map{{"h", 50}, {"ə", 83}, {"l", 54}, {"ˈ", 156}, {"O", 31}});
    EXPECT_EQ(vocab.encode(""), (std::vector<std::int32_t>{0, 0}));
    EXPECT_EQ(vocab.encode("həlˈO"), (std::vector<std::int32_t>{0, 50, 83, 54, 156, 31, 0}));
    // No space in this vocabulary: it vanishes from the ids.
    EXPECT_EQ(vocab.encode("hə lO"), (std::vector<std::int32_t>{0, 50, 83, 54, 31, 0}));
}

TEST(RaveziVudVocabTests, LimitCountsScalarsIncludingUnknownOnes) {
    const RaveziVudVocab vocab(RaveziVudVocab::Map{{"a", 43}});
    const auto at510 = vocab.encode(repeated("a", 510));
    EXPECT_EQ(at510.size(), 512u);
    EXPECT_EQ(at510.front(), 0);
    EXPECT_EQ(at510.back(), 0);
    // 509 known + one unknown space: still 510 scalars, 511 ids.
    EXPECT_EQ(vocab.encode(repeated("a", 509) + " ").size(), 511u);
    const auto e = caught<RaveziVudError>([&] { vocab.encode(repeated("a", 510) + " "); });
    EXPECT_EQ(e.kind(), RaveziVudError::Kind::phonemeSequenceTooLong);
    EXPECT_EQ(e.count(), 511);
    // Multi-byte scalars count once each: 510 "ə" (2 bytes each) pass.
    EXPECT_EQ(vocab.encode(repeated("ə", 510)).size(), 2u);
    EXPECT_EQ(RaveziVudVocab::phonemeLength("ɑ̃ʃ"), 3);
}

TEST(RaveziVudVocabTests, LoadKeepsSingleCharacterKeysWithIntegralValues) {
    TempDirectory dir;
    const auto vocab = loadVocabText(dir, R"({"a": 3, "b": 5.0, "c": 3.5, "d": "7", "": 1, "ab": 2, "e": [1],
                                         "f": null, "g": {}, "h": -4, "i": true})");
    const RaveziVudVocab::Map expected{{"a", 3}, {"b", 5}, {"h", -4}};
    EXPECT_EQ(vocab.map(), expected);
}

TEST(RaveziVudVocabTests, CombiningKeysMatchOnlyThroughCanonicalEquivalence) {
    TempDirectory dir;
    // "ɑ̃" has no precomposed form: kept, never matched by a single scalar.
    // "e" + U+0301 is "é" in NFC and matches the precomposed scalar.
    const auto vocab = loadVocabText(dir, "{\"\u0251\u0303\": 9, \"e\u0301\": 11, \"\u00C5\": 12}");
    EXPECT_EQ(vocab.map().size(), 3u);
    EXPECT_EQ(vocab.map().count("\u0251\u0303"), 1u);
    EXPECT_EQ(vocab.encode("\u0251\u0303"), (std::vector<std::int32_t>{0, 0}));
    EXPECT_EQ(vocab.encode("\u00E9"), (std::vector<std::int32_t>{0, 11, 0}));
    // U+212B ANGSTROM SIGN is canonically the same character as U+00C5.
    EXPECT_EQ(vocab.encode("\u212B"), (std::vector<std::int32_t>{0, 12, 0}));
}

TEST(RaveziVudVocabTests, LoadFailures) {
    TempDirectory dir;
    const auto missing = caught<RaveziVudError>([&] { RaveziVudVocab::load(dir / "vocab.json"); });
    EXPECT_EQ(missing.kind(), RaveziVudError::Kind::vocabMissing);
    EXPECT_EQ(missing.path(), dir / "vocab.json");

    const auto array = caught<RaveziVudError>([&] { loadVocabText(dir, "[1, 2]"); });
    EXPECT_EQ(array.kind(), RaveziVudError::Kind::vocabParseFailed);
    EXPECT_EQ(array.reason(), "expected top-level JSON object");

    const auto wide = caught<RaveziVudError>([&] { loadVocabText(dir, R"({"a": 4294967296})"); });
    EXPECT_EQ(wide.kind(), RaveziVudError::Kind::vocabParseFailed);

    EXPECT_THROW(loadVocabText(dir, "{\"a\": "), nlohmann::json::parse_error);
}

TEST(RaveziVudVocab, SpellingsOfOneNfcKeyResolveTheSameWayInEveryProcess) {
    // The map's own order follows the process's hash key; the winner must not.
    const struct {
        RaveziVudVocab::Map map;
        std::int32_t id;
    } cases[] = {
        {{{"e\u0301", 1}, {"\u00e9", 2}}, 2},                           // the NFC spelling wins
        {{{"\u00e9", 2}, {"e\u0301", 1}}, 2},
        {{{"a\u0323\u0302", 3}, {"a\u0302\u0323", 4}}, 4},              // neither is NFC: the first in byte order
    };
    for (const auto& c : cases) {
        const RaveziVudVocab vocab(c.map);
        ASSERT_EQ(vocab.map().size(), 1u);
        EXPECT_EQ(vocab.map().begin()->second, c.id);
    }
}
