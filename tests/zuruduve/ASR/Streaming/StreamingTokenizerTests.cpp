// The vocabulary token decoder: the key grammar, decoding and bad files.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/Caught.hpp"
#include "tests/support/CollidingKeys.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/StreamingAsrUtils.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Tokenizer.hpp"

using namespace zuruduve;

namespace {

// Parses from memory, so that the decoding tests need no file on disk.
Tokenizer vocabulary(const std::string& json) { return Tokenizer::fromJson(json, "vocab.json"); }

const char* kVocab = R"({"1": "\u2581a", "2": "b", "x1": "\u2581hidden", "-3": "\u2581minus", "+4": "\u2581plus",
  "5": "\u2581\u2581x", "6": "\n", "7": "\t", "8": "\u2581hel", "9": "lo", "10": "\u2581world", "11": "\u00a0"})";

}  // namespace

TEST(StreamingTokenizer, KeyGrammar) {
    struct Case {
        const char* key;
        std::optional<std::int64_t> id;
    };
    // A key is an optional single sign followed by ASCII digits, and must be used up completely:
    // spaces, a decimal point, a hex prefix or non-ASCII bytes give no id. Leading zeros are
    // accepted, so "07" is 7. The 64-bit limits themselves parse, while one step beyond either
    // gives no id instead of wrapping round.
    for (const Case& c : {Case{"7", 7}, Case{"07", 7}, Case{"+7", 7}, Case{"-3", -3}, Case{"+4", 4}, Case{"0", 0},
                          Case{"-0", 0}, Case{"9223372036854775807", INT64_MAX}, Case{"-9223372036854775808", INT64_MIN},
                          Case{"9223372036854775808", std::nullopt}, Case{"-9223372036854775809", std::nullopt},
                          Case{"x1", std::nullopt}, Case{"", std::nullopt}, Case{"+", std::nullopt}, Case{"-", std::nullopt},
                          Case{" 1", std::nullopt}, Case{"1 ", std::nullopt}, Case{"1.0", std::nullopt},
                          Case{"0x1", std::nullopt}, Case{"+-1", std::nullopt}, Case{"\xd9\xa3", std::nullopt}})
        EXPECT_EQ(Tokenizer::parseKey(c.key), c.id) << c.key;
}

TEST(StreamingTokenizer, Decoding) {
    const auto t = vocabulary(kVocab);
    struct Case {
        std::vector<int> ids;
        std::string text;
    };
    // Pieces are joined first, then markers become spaces, then the ends are trimmed: 8, 9, 10
    // give "▁hello▁world", then " hello world", then "hello world". Trimming takes spaces and tabs
    // but not line breaks, so in {6, 1} the break shields the space behind it and the result is
    // "\n a".
    for (const Case& c : std::vector<Case>{
             {{}, ""},
             {{8, 9, 10}, "hello world"},
             {{1, 999, 2}, "ab"},           // unknown ids are skipped
             {{-3, 4}, "minus plus"},       // signed keys
             {{1, 5, 2}, "a  xb"},          // an inner "▁▁" is two spaces
             {{1, 6}, "a\n"},               // a trailing line break stays
             {{6, 1}, "\n a"},
             {{1, 7}, "a"},                 // a trailing tab goes
             {{11, 1, 11}, "a"},            // so do other space separators
         })
        EXPECT_EQ(t.decode(c.ids), c.text) << ::testing::PrintToString(c.ids);
    EXPECT_EQ(StreamingAsrUtils::decodeTokens(std::vector<int>{8, 9}, t), "hello");
}

TEST(StreamingTokenizer, LookupsAndTheRawVocabulary) {
    const auto t = vocabulary(kVocab);
    // The raw vocabulary is keyed by the file's own strings and keeps entries whose key is not a
    // number. The id table checked below leaves them out.
    EXPECT_EQ(t.vocab().at("x1"), "\u2581hidden");
    EXPECT_EQ(t.vocab().size(), 12u);
    EXPECT_EQ(t.vocabulary().size(), 11u);  // "x1" has no id
    // Single lookups return the piece as stored, with its marker; only decode() turns markers into
    // spaces.
    EXPECT_EQ(t.piece(8), "\u2581hel");
    EXPECT_EQ(t.rawToken(-3), "\u2581minus");
    // An unknown id gives an empty optional, in line with decode() skipping such ids.
    EXPECT_EQ(t.piece(12345), std::nullopt);
}

TEST(StreamingTokenizer, TheLastOfEqualKeysInFileOrderWins) {
    // All three keys parse to id 7. This order is also their sorted order, so the case alone could
    // not tell file order from a load that sorts its keys.
    EXPECT_EQ(vocabulary(R"({"+7": "a", "07": "b", "7": "c"})").piece(7), "c");
    // Here the two differ: sorting would leave "7" last and give "c", while file order ends with
    // "+7" and gives "a".
    EXPECT_EQ(vocabulary(R"({"7": "c", "07": "b", "+7": "a"})").piece(7), "a");
}

TEST(StreamingTokenizer, FilesThatAreNotObjectsOfStrings) {
    testsupport::TempDirectory dir("tokenizer");
    // Each text is valid JSON of the wrong shape: not an object, or an object with a value that is
    // not a string. One bad value is enough to refuse the file, even after a good entry.
    for (const char* text : {"[1, 2]", R"({"1": 5})", R"({"1": "a", "2": null})", "\"text\"", "3"}) {
        testsupport::writeFile(dir / "vocab.json", text);
        const auto e = testsupport::caught<ASRError>([&] { Tokenizer t(dir / "vocab.json"); });
        EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed) << text;
        // The message must contain the full path, so that a user can find the file at fault.
        EXPECT_NE(std::string(e.what()).find((dir / "vocab.json").string()), std::string::npos) << e.what();
    }
    // Broken syntax and a missing file are reported differently from a wrong shape: the JSON
    // library's and the file system's own exceptions come through instead of an ASRError.
    testsupport::writeFile(dir / "vocab.json", "{not json");
    EXPECT_THROW(Tokenizer(dir / "vocab.json"), nlohmann::json::parse_error);
    EXPECT_THROW(Tokenizer(dir / "missing.json"), std::filesystem::filesystem_error);
    // The same path with valid content loads, which shows that the failures above came from the
    // content and not from the path.
    testsupport::writeFile(dir / "vocab.json", R"({"1": "\u2581ok"})");
    EXPECT_EQ(Tokenizer(dir / "vocab.json").decode(std::vector<int>{1}), "ok");
}

TEST(StreamingTokenizer, KeysThatCollideInTheStandardHashLoadInLinearTime) {
    const auto jsonOf = [](const std::vector<std::string>& keys) {
        // The library's default object is an ordered map, so building this text does not itself
        // depend on the standard hash.
        nlohmann::json root = nlohmann::json::object();
        for (const auto& k : keys) root[k] = "\u2581" + k;
        return root.dump();
    };
    const auto keys = testsupport::stdHashCollidingKeys(testsupport::collidingKeyCount);
    // The ordinary keys match the colliding ones in number, and both texts are built before the
    // timing, so only the loads are compared.
    const std::string json = jsonOf(keys), ordinaryJson = jsonOf(testsupport::ordinaryKeys(keys.size()));
    std::optional<Tokenizer> t, o;
    // The limit is relative to an ordinary load on the same machine, not a fixed time. The results
    // go into optionals outside the lambdas so that they can be inspected afterwards.
    testsupport::requireNoSlowerThanOrdinary([&] { o = vocabulary(ordinaryJson); }, [&] { t = vocabulary(json); });
    // The full count shows that the colliding keys were all kept as separate entries.
    EXPECT_EQ(t->vocab().size(), keys.size());
}

TEST(StreamingTokenizer, IdsThatShareABucketOfTheStandardHashLoadInLinearTime) {
    // The id table grows as it loads, so only the ids read after its last
    // rehash share a bucket: about 3 s against well under 0.1 s for as many
    // ids in a row.
    const auto jsonOf = [](const std::vector<std::int64_t>& ids) {
        nlohmann::json root = nlohmann::json::object();
        // All ids share one piece, so the two texts differ only in their keys.
        for (const std::int64_t id : ids) root[std::to_string(id)] = "p";
        return root.dump();
    };
    const auto colliding = testsupport::bucketCollidingIds(testsupport::collidingKeyCount, false);
    std::vector<std::int64_t> inARow(colliding.size());
    // The baseline is 0, 1, 2 and so on, as many ids as in the colliding set.
    for (std::size_t i = 0; i < inARow.size(); ++i) inARow[i] = static_cast<std::int64_t>(i);
    const std::string json = jsonOf(colliding), ordinaryJson = jsonOf(inARow);
    std::optional<Tokenizer> t, o;
    testsupport::requireNoSlowerThanOrdinary([&] { o = vocabulary(ordinaryJson); }, [&] { t = vocabulary(json); });
    // Checks the table keyed by id, which is the one under test here; the previous test covered
    // the one keyed by string.
    EXPECT_EQ(t->vocabulary().size(), testsupport::collidingKeyCount);
}
