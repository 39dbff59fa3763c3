// The NeuTTS byte-level tokenizer read from tokenizer.json.
#include <gtest/gtest.h>

#include "tests/support/ByteLevelBpeFiles.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/CollidingKeys.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/TTS/NeuTts/Tokenizer/NeuTtsBpeTokenizer.hpp"

using namespace zuruduve;
using testsupport::ByteLevelBpeFiles;
using testsupport::caught;
using TokenizerError = NeuTtsBpeTokenizer::TokenizerError;

namespace {

// Every load writes to the same path, so an earlier tokenizer must not go back to its file: tests
// keep several of them in use after the file has been replaced. The directory belongs to this
// object and has to outlive each load.
struct File {
    testsupport::TempDirectory dir;
    NeuTtsBpeTokenizer load(const std::string& json,
                            platform::system::unicode::Regex::Limits limits = NeuTtsBpeTokenizer::defaultSplitLimits()) {
        testsupport::writeFile(dir / "tokenizer.json", json);
        return NeuTtsBpeTokenizer(dir / "tokenizer.json", limits);
    }
};

// The order of the merges is their rank, so "a b" wins over "b c" and "abc" becomes ab, c. The
// token " a" needs the space merged with the letter, which shows whether a split pattern kept the
// two together.
ByteLevelBpeFiles abc() {
    ByteLevelBpeFiles f;
    f.vocab = {{"a", 1}, {"b", 2}, {"c", 3}, {" ", 4}, {"ab", 5}, {"bc", 6}, {" a", 7}, {"!", 8}};
    f.merges = {{"a", "b"}, {"b", "c"}, {" ", "a"}};
    f.added = {{"<|speech_0|>", 100}};
    return f;
}

// Takes the merges as raw JSON, so a test can put in elements that abc() cannot express, such as
// numbers or lists of the wrong length.
std::string withMerges(const std::string& mergesJson) {
    return R"({"model":{"vocab":{"a":1,"b":2,"c":3,"ab":5,"bc":6},"merges":)" + mergesJson + "}}";
}

}  // namespace

// Both spellings of a merge must lead to the same rank table and the same ids: "abc" merges a and
// b first and gives 5, 3.
TEST(NeuTtsBpeTokenizer, MergesAsPairsOrStringsRankAlike) {
    File file;
    const auto strings = file.load(abc().tokenizerJson());
    const auto pairs = file.load(abc().tokenizerJson(std::nullopt, true));
    EXPECT_EQ(strings.mergeRank(), pairs.mergeRank());
    EXPECT_EQ(strings.encode("abc"), (std::vector<std::int64_t>{5, 3}));
    EXPECT_EQ(pairs.encode("abc"), (std::vector<std::int64_t>{5, 3}));
    // A skipped element still takes its index: "b c" now ranks above "a b".
    const auto shifted = file.load(withMerges(R"(["b c", 7, ["a"], "a b"])"));
    EXPECT_EQ(shifted.mergeRank().at("a b"), 3);
    // Rank 0 for "b c" beats rank 3 for "a b", so the b joins the c and the a stays alone.
    EXPECT_EQ(shifted.encode("abc"), (std::vector<std::int64_t>{1, 6}));
}

// The added token is known by name with id 100, but encode treats the same characters in a text as
// ordinary text. User text therefore cannot produce a control token; callers that want one look up
// its id.
TEST(NeuTtsBpeTokenizer, SpecialTokensAreNotCutOutOfText) {
    File file;
    const auto t = file.load(abc().tokenizerJson());
    EXPECT_EQ(t.addedTokens().at("<|speech_0|>"), 100);
    const auto ids = t.encode("<|speech_0|>");
    EXPECT_EQ(std::count(ids.begin(), ids.end(), 100), 0);
    EXPECT_TRUE(t.encode("").empty());
}

TEST(NeuTtsBpeTokenizer, SplitPatternFromTheFileOrBuiltIn) {
    File file;
    // Built in: " a" is one piece, and merges stay inside pieces.
    const auto builtIn = file.load(abc().tokenizerJson());
    EXPECT_EQ(builtIn.encode("ab a"), (std::vector<std::int64_t>{5, 7}));
    // A Sequence whose second member splits every letter apart.
    const auto perLetter = file.load(abc().tokenizerJson(
        R"({"type":"Sequence","pretokenizers":[{"type":"ByteLevel"},{"type":"Split","pattern":{"Regex":"\\p{L}| "},"behavior":"Isolated"}]})"));
    // Every character is a piece of its own here, so neither "ab" nor " a" can form although both
    // merges exist.
    EXPECT_EQ(perLetter.encode("ab a"), (std::vector<std::int64_t>{1, 2, 4, 1}));
    // A literal String pattern is not read: the built-in one applies.
    const auto literal = file.load(abc().tokenizerJson(R"({"type":"Split","pattern":{"String":"b"}})"));
    EXPECT_EQ(literal.encode("ab a"), (std::vector<std::int64_t>{5, 7}));
}

// The pattern can divide 40 letters a in 2^39 ways, and the final exclamation mark makes every one
// of them fail. A backtracking matcher would try them in turn, so the limit has to turn the search
// into an error.
TEST(NeuTtsBpeTokenizer, RunawaySplitPatternStopsAtItsLimit) {
    File file;
    const auto t = file.load(abc().tokenizerJson(R"({"type":"Split","pattern":{"Regex":"(a+)+$"}})"), {1, 1 << 20});
    std::string nearMiss(41, 'a');
    nearMiss.back() = '!';
    const auto e = caught<TokenizerError>([&] { t.encode(nearMiss); });
    EXPECT_EQ(e.detail(), "split pattern exceeded its time limit");
    EXPECT_STREQ(e.what(), "Malformed tokenizer.json: split pattern exceeded its time limit");
}

// Merges given as an object count as missing, the same as no merges at all. The checks run in the
// order root, vocab, merges.
TEST(NeuTtsBpeTokenizer, StructuralFaults) {
    File file;
    const std::pair<const char*, const char*> cases[] = {
        {"[]", "root is not an object"},
        {R"({"model":{}})", "missing model.vocab"},
        {R"({"model":{"vocab":{}}})", "missing model.merges"},
        {R"({"model":{"vocab":{},"merges":{}}})", "missing model.merges"},
    };
    for (const auto& [json, detail] : cases)
        EXPECT_EQ(caught<TokenizerError>([&] { file.load(json); }).detail(), detail) << json;
    // A pattern that does not compile surfaces as std::invalid_argument, while the faults above
    // are reported as TokenizerError.
    EXPECT_THROW(file.load(R"({"model":{"vocab":{},"merges":[]},"pre_tokenizer":{"type":"Split","pattern":{"Regex":"("}}})"),
                 std::invalid_argument);
    // Non-integral vocabulary values are skipped.
    const auto t = file.load(R"({"model":{"vocab":{"a":1,"b":"x","c":2.0},"merges":[]}})");
    // 2.0 counts as the integer 2 and is kept, so only b is lost. Encoding then leaves out the b,
    // which has no id.
    EXPECT_EQ(t.vocab().size(), 2u);
    EXPECT_EQ(t.encode("abc"), (std::vector<std::int64_t>{1, 2}));
}

// Keys that share one std::hash value would fall into one bucket of a standard hash table and make
// loading quadratic. The time is compared with that of an equally large ordinary table, so the
// result does not hang on the speed of the machine.
TEST(NeuTtsBpeTokenizer, TablesWhoseKeysCollideInTheStandardHashLoadInLinearTime) {
    File file;
    // Each key goes into the vocabulary with its index as id and into the merges as well, so both
    // tables are put under the same load. The JSON objects are ordered maps, so building the file
    // does not suffer from the collisions.
    const auto write = [&](const std::vector<std::string>& keys, const char* name) {
        nlohmann::json root = {{"model", {{"vocab", nlohmann::json::object()}, {"merges", nlohmann::json::array()}}}};
        for (std::size_t i = 0; i < keys.size(); ++i) {
            root["model"]["vocab"][keys[i]] = i;
            root["model"]["merges"].push_back(keys[i]);
        }
        testsupport::writeFile(file.dir / name, root.dump());
        return file.dir / name;
    };
    const auto keys = testsupport::stdHashCollidingKeys(testsupport::collidingKeyCount);
    const auto hostile = write(keys, "tokenizer.json");
    const auto ordinary = write(testsupport::ordinaryKeys(keys.size()), "ordinary.json");
    std::unique_ptr<NeuTtsBpeTokenizer> t, o;
    testsupport::requireNoSlowerThanOrdinary(
        [&] { o = std::make_unique<NeuTtsBpeTokenizer>(ordinary, NeuTtsBpeTokenizer::defaultSplitLimits()); },
        [&] { t = std::make_unique<NeuTtsBpeTokenizer>(hostile, NeuTtsBpeTokenizer::defaultSplitLimits()); });
    // Sizes and the last id are checked too, so a loader that gained its speed by dropping
    // colliding keys would fail.
    EXPECT_EQ(t->vocab().size(), keys.size());
    EXPECT_EQ(t->mergeRank().size(), keys.size());
    EXPECT_EQ(t->vocab().at(keys.back()), static_cast<std::int64_t>(keys.size() - 1));
}
