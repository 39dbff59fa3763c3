// The multilingual tokenizer: punctuation clean-up, encoding with language
// tags and blanks, merges, fallback ids, file faults and validation.
#include <gtest/gtest.h>

#include "tests/support/Caught.hpp"
#include "tests/support/ChatterboxTestModels.hpp"
#include "tests/support/CollidingKeys.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/TTS/Chatterbox/ChatterboxError.hpp"
#include "zuruduve/TTS/Chatterbox/Tokenizer/ChatterboxTokenizer.hpp"

using namespace zuruduve;
using testsupport::caught;
using testsupport::ChatterboxTestModels;

namespace {

// Exercises the tokenizer from raw text to ids. Most tests write a small JSON vocabulary to a
// temporary folder, construct the tokenizer from it, and check the encoded ids or the exact error
// text. Construction rejects a malformed file, while id ranges are checked only by a separate
// `validate` call that takes the number of text rows, so a tokenizer can load and still fail
// validation. The last test compares load times.
ChatterboxTokenizer fromJson(const testsupport::TempDirectory& dir, const std::string& json) {
    testsupport::writeFile(dir / "tok.json", json);
    return ChatterboxTokenizer(dir / "tok.json");
}

// Expects construction to fail with a `ChatterboxError` and returns its detail; other exception
// types need their own check.
std::string malformed(const std::string& json) {
    testsupport::TempDirectory dir;
    return caught<ChatterboxError>([&] { fromJson(dir, json); }).detail();
}

std::int64_t id(const std::string& s) { return ChatterboxTestModels::tokenId(s); }

}  // namespace

TEST(ChatterboxTokenizer, PuncNorm) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "You need to add some text for me to talk."},
        {"  \n \n ", "."},
        {"hello   world", "Hello world."},
        {"wait... what?", "Wait,  what?"},
        {"a \u2014 b", "A - b."},
        {"x ; y", "X,  y."},
        {"Done!", "Done!"},
        {"\u5b8c\u3002", "\u5b8c\u3002"},
        {"\u201cquote\u201d \u2018x\u2019", "\"quote\" 'x'."},
        {"time: now\u2026", "Time, now,"},
        {" lower", "lower."},  // the case step runs first and sees the blank
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(ChatterboxTokenizer::puncNorm(in), out) << in;
}

TEST(ChatterboxTokenizer, EncodesTagsBlanksAndMerges) {
    testsupport::TempDirectory dir;
    const auto t = fromJson(dir, ChatterboxTestModels::tokenizerJson());
    // The language id is lowered to find its tag, and the blank becomes a token of its own. "hi"
    // has a merge, while "you" has none and stays as three letters.
    EXPECT_EQ(t.encode("hi you", "EN"),
              (std::vector<std::int64_t>{id("[en]"), id("hi"), id("[SPACE]"), id("y"), id("o"), id("u")}));
    // A tab is neither a blank nor a piece.
    EXPECT_EQ(t.encode("a\tb", "fr"), (std::vector<std::int64_t>{id("[fr]"), id("a"), id("b")}));
    // A "[" that opens no added token is an ordinary piece; "[" is not in the vocabulary.
    EXPECT_EQ(t.encode("[x", "en"), (std::vector<std::int64_t>{id("[en]"), 1, id("x")}));
    // Upper case is lowered; decomposition splits the accent off as an unknown symbol.
    EXPECT_EQ(t.encode("\u00c9", "en"), (std::vector<std::int64_t>{id("[en]"), id("e"), 1}));
    t.validate(2454);
}

TEST(ChatterboxTokenizer, MergeRanksLowestThenLeftmost) {
    testsupport::TempDirectory dir;
    // A rank is the entry's position in the array. The bare number 7 is not a pair but still takes
    // up position 6, which is why "b c" ends up at 7.
    const std::string json = R"({"model":{"vocab":{"a":0,"b":1,"c":2,"ab":3,"bc":4,"[UNK]":9},
        "merges":[["x","y"],"q r","z w","u v","o p","a b",7,"b c"]},"added_tokens":[{"content":"[en]","id":5}]})";
    const auto t = fromJson(dir, json);
    // "b c" has rank 7, "a b" rank 5: a and b merge first.
    EXPECT_EQ(t.encode("abc", "en"), (std::vector<std::int64_t>{5, 3, 2}));
    // The same text with the ranks reversed: "b c" now merges first, and "a" is left alone.
    const std::string lowBc = R"({"model":{"vocab":{"a":0,"b":1,"c":2,"ab":3,"bc":4},
        "merges":["b c","a b"]},"added_tokens":[{"content":"[en]","id":5}]})";
    EXPECT_EQ(fromJson(dir, lowBc).encode("abc", "en"), (std::vector<std::int64_t>{5, 0, 4}));
    // Both "a b" pairs have the same rank, and both get merged. No merge joins "ab" with "ab", so
    // the result stays at two pieces.
    const std::string equal = R"({"model":{"vocab":{"a":0,"b":1,"ab":3,"x":6},"merges":["a b"]},
        "added_tokens":[{"content":"[en]","id":5}]})";
    EXPECT_EQ(fromJson(dir, equal).encode("abab", "en"), (std::vector<std::int64_t>{5, 3, 3}));
}

TEST(ChatterboxTokenizer, FileFaults) {
    EXPECT_EQ(malformed(R"({"vocab":{}})"), "tokenizer json missing model.vocab");
    // A root that is not an object is reported like a missing vocabulary, not as a type error from
    // the JSON library.
    EXPECT_EQ(malformed(R"([1])"), "tokenizer json missing model.vocab");
    EXPECT_EQ(malformed(R"({"model":{"vocab":{"a":"1"}}})"), "tokenizer json: non-integer id for vocab entry 'a'");
    EXPECT_EQ(malformed(R"({"model":{"vocab":{"a":1.5}}})"), "tokenizer json: non-integer id for vocab entry 'a'");
    EXPECT_EQ(malformed(R"({"model":{"vocab":{}},"added_tokens":[{"content":"x"}]})"),
              "tokenizer json: malformed added_tokens entry");
    EXPECT_EQ(malformed(R"({"model":{"vocab":{}},"added_tokens":[{}]})"), "tokenizer json: malformed added_tokens entry");
    testsupport::TempDirectory dir;
    // Not an array of objects: no added tokens at all.
    fromJson(dir, R"({"model":{"vocab":{"a":0}},"added_tokens":[1,2]})");
    // Text that is not JSON at all surfaces as the parser's own exception, so callers cannot rely
    // on `ChatterboxError` alone.
    EXPECT_THROW(fromJson(dir, "{"), nlohmann::json::parse_error);
}

TEST(ChatterboxTokenizer, ValidateChecksEveryId) {
    testsupport::TempDirectory dir;
    // Without an "[UNK]" entry the unknown id falls back to 1, which a table with a single row
    // cannot hold.
    EXPECT_EQ(caught<ChatterboxError>([&] { fromJson(dir, R"({"model":{"vocab":{"a":0}}})").validate(1); }).detail(),
              "tokenizer [UNK] id 1 out of range");
    // Three rows leave room for the fallback id 1, so the negative vocabulary id is what fails.
    EXPECT_EQ(caught<ChatterboxError>([&] { fromJson(dir, R"({"model":{"vocab":{"a":-1}}})").validate(3); }).detail(),
              "tokenizer vocab id -1 for 'a' outside 0..<3");
    EXPECT_EQ(caught<ChatterboxError>([&] {
                  fromJson(dir, R"({"model":{"vocab":{"a":0}},"added_tokens":[{"content":"[x]","id":7}]})").validate(3);
              }).detail(),
              "tokenizer added-token id 7 for '[x]' outside 0..<3");
    EXPECT_EQ(fromJson(dir, R"({"model":{"vocab":{"a":0}}})").unkId(), 1);
}

TEST(ChatterboxTokenizer, TablesWhoseKeysCollideInTheStandardHashLoadInLinearTime) {
    testsupport::TempDirectory dir;
    const auto write = [&](const std::vector<std::string>& keys, const char* name) {
        nlohmann::json root = {{"model", {{"vocab", nlohmann::json::object()}, {"merges", nlohmann::json::array()}}}};
        for (std::size_t i = 0; i < keys.size(); ++i) {
            // Every key goes into both the vocabulary and the merges, so both tables are built
            // from the colliding strings.
            root["model"]["vocab"][keys[i]] = i;
            root["model"]["merges"].push_back(keys[i]);
        }
        testsupport::writeFile(dir / name, root.dump());
        return dir / name;
    };
    const auto keys = testsupport::stdHashCollidingKeys(testsupport::collidingKeyCount);
    const auto hostile = write(keys, "tok.json");
    // Uses the same number of keys as the colliding file, so the two load times differ only
    // through the keys themselves.
    const auto ordinary = write(testsupport::ordinaryKeys(keys.size()), "ordinary.json");
    std::unique_ptr<ChatterboxTokenizer> t, o;
    testsupport::requireNoSlowerThanOrdinary([&] { o = std::make_unique<ChatterboxTokenizer>(ordinary); },
                                             [&] { t = std::make_unique<ChatterboxTokenizer>(hostile); });
    EXPECT_EQ(t->vocab().size(), keys.size());
    // Ids were assigned by position, so the last key must map to the count minus one. This shows
    // that collisions neither dropped nor mixed up entries.
    EXPECT_EQ(t->vocab().at(keys.back()), static_cast<std::int64_t>(keys.size() - 1));
}
