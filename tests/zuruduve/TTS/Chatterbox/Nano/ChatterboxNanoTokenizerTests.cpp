// The Nano byte-level tokenizer: added tokens, merges, lookups, clean-up
// and the embedding check.
#include <gtest/gtest.h>

#include "tests/support/ByteLevelBpeFiles.hpp"
#include "tests/support/Caught.hpp"
#include "tests/support/CollidingKeys.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/TTS/Chatterbox/ChatterboxError.hpp"
#include "zuruduve/TTS/Chatterbox/Nano/ChatterboxNanoTokenizer.hpp"
#include "zuruduve/TTS/NeuTts/Tokenizer/NeuTtsBpeTokenizer.hpp"

using namespace zuruduve;
using testsupport::ByteLevelBpeFiles;
using testsupport::caught;

namespace {

// Owns the directory the tokenizer files are written to. Each load overwrites the same three
// names, so one instance can serve several vocabularies in turn.
struct Files {
    testsupport::TempDirectory dir;
    // Passing an empty optional as header leaves out the "#version" line, so the first merge is
    // then on the first line.
    ChatterboxNanoTokenizer load(const ByteLevelBpeFiles& f, const std::optional<std::string>& header = "#version: 0.2") {
        return loadRaw(f.vocabJson(), f.mergesTxt(header), f.addedTokensJson());
    }
    // Takes the file texts as they are, so tests can supply content that the writer would not
    // produce.
    ChatterboxNanoTokenizer loadRaw(const std::string& vocab, const std::string& merges, const std::string& added) {
        testsupport::writeFile(dir / "vocab.json", vocab);
        testsupport::writeFile(dir / "merges.txt", merges);
        testsupport::writeFile(dir / "added_tokens.json", added);
        return ChatterboxNanoTokenizer(dir / "vocab.json", dir / "merges.txt", dir / "added_tokens.json");
    }
};

// The vocabulary has "aa" and "bc" but the merges are empty, so those two ids appear only in tests
// that add the matching merge. "z" is left out for the tests of unknown symbols.
ByteLevelBpeFiles letters() {
    ByteLevelBpeFiles f;
    f.vocab = {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 4}, {"x", 5}, {"y", 6}, {" ", 7}, {"aa", 8}, {"bc", 9}};
    return f;
}

}  // namespace

TEST(ChatterboxNanoTokenizer, AddedTokensLongestFirstAtAnyPosition) {
    Files files;
    auto f = letters();
    // "ab" is a prefix of "abc", so the order in which candidates are tried decides the result.
    f.added = {{"ab", 20}, {"abc", 21}, {"", 22}, {"<t>", 23}};
    const auto t = files.load(f);
    // Both "ab" and "abc" match at the start; the longer one wins as 21, and the remaining "d"
    // becomes 4. Taking "ab" first would give 20, 3, 4.
    EXPECT_EQ(t.encode("abcd"), (std::vector<std::int64_t>{21, 4}));
    // Text on either side is tokenised on its own; the empty token is never matched.
    EXPECT_EQ(t.encode("x<t>y"), (std::vector<std::int64_t>{5, 23, 6}));
    // Four tokens were written; the empty one is dropped on load, since it would match everywhere
    // without consuming any text.
    EXPECT_EQ(t.addedTokens().size(), 3u);
    EXPECT_TRUE(t.encode("").empty());
}

TEST(ChatterboxNanoTokenizer, ControlTokensAreReadAsText) {
    Files files;
    ByteLevelBpeFiles f;
    f.vocab = {{"<", 1}, {"|", 2}, {">", 3}, {"e", 4}, {"[", 5}, {"]", 6}, {"x", 7}};
    // "<|>" begins with "<|" and ends with "|>", but the two share the bar, so it does not count
    // as a control token.
    f.added = {{"<|e|>", 40}, {"[x]", 41}, {"<|>", 42}};
    const auto t = files.load(f);
    const struct {
        const char* text;
        std::vector<std::int64_t> ids;
    } cases[] = {
        {"<|e|>", {1, 2, 4, 2, 3}},  // ordinary characters, never the control id
        {"x<|e|>x", {7, 1, 2, 4, 2, 3, 7}},
        {"[x]", {41}},               // other added tokens are cut out as before
        {"<|>", {42}},               // too short to be "<|...|>"
    };
    for (const auto& c : cases) EXPECT_EQ(t.encode(c.text), c.ids) << c.text;
    // The control token stays in the table even though encode() does not match it in text.
    EXPECT_EQ(t.addedTokens().size(), 3u);
    EXPECT_TRUE(ChatterboxNanoTokenizer::isControlToken("<|endoftext|>"));
    EXPECT_FALSE(ChatterboxNanoTokenizer::isControlToken("[laugh]"));
}

TEST(ChatterboxNanoTokenizer, MergesOnePairPerPassFromTheSecondLine) {
    Files files;
    auto f = letters();
    f.merges = {{"a", "a"}, {"b", "c"}};
    const auto t = files.load(f);
    // The key is the two symbols joined by a space. Rank 0 for the first merge shows that the
    // header line takes no rank.
    EXPECT_EQ(t.mergeRank().at(ByteLevelBpeFiles::symbol("a") + " " + ByteLevelBpeFiles::symbol("a")), 0);
    // Only the leftmost pair is joined, giving "aa" and "a"; the middle "a" is used up and cannot
    // pair again.
    EXPECT_EQ(t.encode("aaa"), (std::vector<std::int64_t>{8, 1}));
    EXPECT_EQ(t.encode("abc"), (std::vector<std::int64_t>{1, 9}));
}

// Merge lines such as "# #" begin with the same character as the header. A reader that took every
// "#" line for a comment would lose them and shift the ranks of the rest.
TEST(ChatterboxNanoTokenizer, MergesOfHashSymbolsAreKept) {
    Files files;
    ByteLevelBpeFiles f;
    f.vocab = {{"#", 1}, {"##", 2}, {"####", 3}, {"$", 4}, {"#$", 5}, {"C", 6}};
    f.merges = {{"#", "#"}, {"##", "##"}, {"#", "$"}};
    // Only a first line that begins with "#version" is a header; the tokenizer.json reader ranks alike.
    for (const std::optional<std::string>& header : {std::optional<std::string>("#version: 0.2"),
                                                     std::optional<std::string>()}) {
        const auto t = files.load(f, header);
        EXPECT_EQ(t.mergeRank().size(), 3u);
        EXPECT_EQ(t.mergeRank().at("# #"), 0);
        EXPECT_EQ(t.mergeRank().at("# $"), 2);
        EXPECT_EQ(t.encode("##"), (std::vector<std::int64_t>{2}));
        // This needs two levels of merging: four "#" become two "##" by rank 0, which then join by
        // rank 1.
        EXPECT_EQ(t.encode("####"), (std::vector<std::int64_t>{3}));
        EXPECT_EQ(t.encode("C##"), (std::vector<std::int64_t>{6, 2}));
        EXPECT_EQ(t.encode("#$"), (std::vector<std::int64_t>{5}));
        testsupport::writeFile(files.dir / "tokenizer.json", f.tokenizerJson());
        // Both readers must give the same ranks, with or without the header in merges.txt.
        EXPECT_EQ(NeuTtsBpeTokenizer(files.dir / "tokenizer.json").mergeRank(), t.mergeRank());
    }
    // A "#version" line further down is an ordinary line.
    const auto late = files.loadRaw(R"({"#":1})", "# #\n#version x\n", "{}");
    EXPECT_EQ(late.mergeRank().at("# #"), 0);
    // The line is kept whole as a key and takes the next rank.
    EXPECT_EQ(late.mergeRank().at("#version x"), 1);
}

TEST(ChatterboxNanoTokenizer, UnknownSymbolsAreDropped) {
    Files files;
    const auto t = files.load(letters());
    // "z" has no id; the pre-split keeps " b" as one piece whose bytes map
    // to " " and "b".
    EXPECT_EQ(t.encode("azb"), (std::vector<std::int64_t>{1, 2}));
    // The space keeps its own id 7 because no merge joins it to "b".
    EXPECT_EQ(t.encode("a b"), (std::vector<std::int64_t>{1, 7, 2}));
}

TEST(ChatterboxNanoTokenizer, MalformedFilesNameTheFile) {
    Files files;
    // "[]" parses as JSON, so this reaches the check on the top-level type and not the parser's
    // own error.
    auto e = caught<ChatterboxError>([&] { files.loadRaw("[]", "", "{}"); });
    EXPECT_EQ(e.detail(), "vocab.json: not an object");
    e = caught<ChatterboxError>([&] { files.loadRaw("{}", "", R"({"<x>":"7"})"); });
    EXPECT_EQ(e.detail(), "added_tokens.json: non-integer id for '<x>'");
    // The byte 0xFF cannot occur in UTF-8, so the merges file is rejected instead of being read
    // with a damaged symbol.
    e = caught<ChatterboxError>([&] { files.loadRaw("{}", "a \xff\n", "{}"); });
    EXPECT_EQ(e.kind(), ChatterboxError::Kind::malformedAsset);
    // Broken JSON may surface as any standard exception; the test does not tie callers to a
    // ChatterboxError here.
    EXPECT_THROW(files.loadRaw("{", "", "{}"), std::exception);
}

TEST(ChatterboxNanoTokenizer, ValidateAgainstTheTextTable) {
    Files files;
    auto f = letters();
    // Makes 10 the highest id, right at the edge of the two limits tried below.
    f.vocab.push_back({"z", 10});
    const auto t = files.load(f);
    // The argument is a row count, so the highest id allowed is one less: 10 passes with 11 rows
    // and fails with 10.
    EXPECT_NO_THROW(t.validate(11));
    const auto e = caught<ChatterboxError>([&] { t.validate(10); });
    EXPECT_EQ(e.detail(), "vocab id 10 for 'z' outside 0..<10");
    auto g = letters();
    // The vocabulary ids end at 9 and pass for 11 rows, so the error has to come from the added
    // token.
    g.added = {{"<s>", 40}};
    const auto e2 = caught<ChatterboxError>([&] { files.load(g).validate(11); });
    EXPECT_EQ(e2.detail(), "added-token id 40 for '<s>' outside 0..<11");
}

TEST(ChatterboxNanoTokenizer, PuncNorm) {
    // The default sentence stands in for empty input only; four spaces give an empty string. "
    // hello" keeps its small "h" because its first character is a space, and the quoted case
    // because it starts with a quotation mark.
    const std::pair<const char*, const char*> cases[] = {
        {"", "You need to add some text for me to talk."},
        {"    ", ""},
        {" hello", "hello."},
        {"hello world", "Hello world."},
        {"wait\u2026 what: yes", "Wait,  what, yes."},
        {"so\u2026", "So,"},
        {"\u201Cquote\u201D \u2014 it\u2019s", "\"quote\" - it's."},
        {"done!", "Done!"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(ChatterboxNanoTokenizer::puncNorm(in), out) << in;
}

// Keys that share one hash value land in a single bucket of a standard hash table, where each
// insert walks past the earlier ones and loading grows with the square of the count.
TEST(ChatterboxNanoTokenizer, VocabularyAndMergesWhoseKeysCollideInTheStandardHashLoadInLinearTime) {
    Files files, ordinaryFiles;
    // Uses each key both as a vocabulary entry and as a merge line, so one key set stresses both
    // tables.
    const auto write = [](const std::vector<std::string>& keys, const std::filesystem::path& at) {
        nlohmann::json vocab = nlohmann::json::object();
        std::string merges = "#version: 0.2\n";
        for (std::size_t i = 0; i < keys.size(); ++i) {
            vocab[keys[i]] = i;
            merges += keys[i] + "\n";
        }
        testsupport::writeFile(at / "vocab.json", vocab.dump());
        testsupport::writeFile(at / "merges.txt", merges);
        testsupport::writeFile(at / "added_tokens.json", "{}");
    };
    const auto keys = testsupport::stdHashCollidingKeys(testsupport::collidingKeyCount);
    write(keys, files.dir.path());
    write(testsupport::ordinaryKeys(keys.size()), ordinaryFiles.dir.path());
    const auto load = [](const std::filesystem::path& at) {
        return std::make_unique<ChatterboxNanoTokenizer>(at / "vocab.json", at / "merges.txt", at / "added_tokens.json");
    };
    std::unique_ptr<ChatterboxNanoTokenizer> t, o;
    // Timing against an equal number of ordinary keys, rather than a fixed limit, keeps the result
    // independent of the machine's speed.
    testsupport::requireNoSlowerThanOrdinary([&] { o = load(ordinaryFiles.dir.path()); }, [&] { t = load(files.dir.path()); });
    EXPECT_EQ(t->vocab().size(), keys.size());
    EXPECT_EQ(t->mergeRank().size(), keys.size());
    // Ids were given in key order, so the last key must map to the count minus one; colliding keys
    // must not overwrite each other.
    EXPECT_EQ(t->vocab().at(keys.back()), static_cast<std::int64_t>(keys.size() - 1));
}

TEST(ChatterboxNanoTokenizer, ManyAddedTokensCostTheirLongestMatchPerCharacterNotTheirCount) {
    // 150,000 added tokens: a scan of all of them at each character took
    // seconds per word.
    Files files;
    const auto f = letters();
    nlohmann::json added = {{"ab", 99}};  // written unordered: the writer's ordered object is slow at this size
    // The ids start at 100, above the letters and the 99 of "ab", so every expected id points to
    // one token.
    for (int i = 0; i < 150'000; ++i) added["<t" + std::to_string(i) + ">"] = 100 + i;
    const auto t = files.loadRaw(f.vocabJson(), f.mergesTxt(), added.dump());
    std::string text;
    // The step of 3700 spreads the tokens over the whole set; the last is 39 * 3700 = 144,300,
    // still below 150,000.
    for (int i = 0; i < 40; ++i) text += "abcd<t" + std::to_string(i * 3700) + ">";
    std::vector<std::int64_t> ids;
    testsupport::requireFinishesWithin(testsupport::collidingLoadLimit, [&] { ids = t.encode(text); });
    std::vector<std::int64_t> expected;
    // "ab" is cut out as 99, which leaves "cd" as 3 and 4. For i = 2 the token is "<t7400>" with
    // id 7500.
    for (int i = 0; i < 40; ++i) expected.insert(expected.end(), {99, 3, 4, 100 + i * 3700});
    EXPECT_EQ(ids, expected);
}
