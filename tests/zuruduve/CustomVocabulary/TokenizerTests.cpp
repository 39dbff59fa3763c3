/*
 * Pins down how text becomes token ids in BpeTokenizer and in CtcTokenizer, whose load failure
 * carries the BpeTokenizer error beneath it. Tests build a small vocabulary and merge list as
 * JSON, write them as tokenizer.json to a temporary folder, load a tokenizer from there and
 * compare ids. Because letterVocab gives each letter its own id, an expected list shows exactly
 * which symbols were merged and which stayed apart. The file has to be written before the load,
 * and a later write to the same folder replaces the earlier one.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>

#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/BpeTokenizer.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcTokenizer.hpp"

using zuruduve::BpeTokenizer;
using zuruduve::CtcTokenizer;
using Ids = std::vector<int>;
using nlohmann::json;

namespace {

// The bytes are U+2581 in UTF-8, one character of three bytes, which stands for a space or a word
// start in the symbols.
const std::string kMarker = "\xE2\x96\x81";

// Writes <folder>/tokenizer.json with the given vocabulary and merges.
void writeTokenizer(const std::filesystem::path& folder, const json& vocab, const json& merges,
                    const json& addedTokens = nullptr, const std::string& type = "BPE") {
    json doc = {{"version", "1.0"},
                {"normalizer", nullptr},
                {"model", {{"type", type}, {"vocab", vocab}, {"merges", merges}, {"dropout", nullptr}}}};
    // The key is left out altogether when no list is given, so most tests also cover a file
    // without added_tokens.
    if (!addedTokens.is_null()) doc["added_tokens"] = addedTokens;
    // Needed for the nested model folders of the default-folder test; a folder that exists already
    // is no error.
    std::filesystem::create_directories(folder);
    testsupport::writeFile(folder / "tokenizer.json", doc.dump());
}

// One id per character, so that the symbols of a text can be read back.
json letterVocab() {
    json v = json::object();
    v["<unk>"] = 0;
    v[kMarker] = 1;
    int id = 2;
    for (char c = 'a'; c <= 'z'; ++c) v[std::string(1, c)] = id++;  // a = 2 ... z = 27
    return v;
}
// Must stay in step with letterVocab, where ids 0 and 1 are taken: 'h' gives 2 + 7 = 9.
int letter(char c) { return 2 + (c - 'a'); }

class BpeTest : public ::testing::Test {
protected:
    // Each call overwrites the same tokenizer.json before loading it, so one test can build
    // several tokenizers in turn.
    std::shared_ptr<const BpeTokenizer> make(const json& vocab, const json& merges, const json& added = nullptr) {
        writeTokenizer(dir.path(), vocab, merges, added);
        return BpeTokenizer::load(dir.path());
    }
    testsupport::TempDirectory dir{"vocab-bpe"};
};

// With an empty merge list nothing is joined, so the ids show the raw symbols: lower-cased
// letters, with a marker in place of the space.
TEST_F(BpeTest, SymbolsBeforeMerging) {
    auto t = make(letterVocab(), json::array());
    Ids withBoundary{1, letter('h'), letter('e'), letter('l'), letter('l'), letter('o'),
                     1, letter('w'), letter('o'), letter('r'), letter('l'), letter('d')};
    EXPECT_EQ(t->encode("Hello World", false, true), withBoundary);
    // Only the leading marker goes away without the word boundary; the one between the two words
    // comes from the space and stays.
    EXPECT_EQ(t->encode("Hello World", false, false), Ids(withBoundary.begin() + 1, withBoundary.end()));
    EXPECT_EQ(t->encode("Hello World", true, true), withBoundary) << "addSpecialTokens has no effect";
}

TEST_F(BpeTest, EmptyTextAndTheMarkerFallback) {
    auto t = make(letterVocab(), json::array());
    EXPECT_EQ(t->encode("", false, false), Ids{});
    EXPECT_EQ(t->encode("", false, true), Ids{1});

    json noMarker = letterVocab();
    noMarker.erase(kMarker);
    // 77 instead of the usual 0 proves that the id is looked up under "<unk>" and is not the fixed
    // 0 used when no such entry exists.
    noMarker["<unk>"] = 77;
    auto u = make(noMarker, json::array());
    EXPECT_EQ(u->encode("", false, true), Ids{77});
}

TEST_F(BpeTest, WhiteSpaceHandling) {
    auto t = make(letterVocab(), json::array());
    // A no-break space becomes a space under NFKC, then a marker; a tab stays.
    EXPECT_EQ(t->encode("a\xC2\xA0" "b", false, false), (Ids{letter('a'), 1, letter('b')}));
    // The tab has no entry in letterVocab, so it comes out as 0, the id of "<unk>".
    EXPECT_EQ(t->encode("a\tb", false, false), (Ids{letter('a'), 0, letter('b')}));
    // Runs of spaces are not collapsed: two spaces give two markers.
    EXPECT_EQ(t->encode("a  b", false, false), (Ids{letter('a'), 1, 1, letter('b')}));
}

// The rank of a merge is its place in the list, and the lowest rank wins wherever it stands in the
// text. With "b c" before "a b", the text "abc" first joins b and c; "a b" then finds no b left,
// which gives "a", "bc". Swapping the two lines gives "ab", "c".
TEST_F(BpeTest, MergeTable) {
    struct Case {
        std::vector<std::string> merges;
        std::string text;
        bool prependWordBoundary;
        std::vector<std::string> symbols;
    };
    // In "hi hi" without a boundary the first word has no marker, so neither merge applies and
    // "h", "i" stay apart, while the second word grows from marker + "h" to marker + "hi". With
    // the boundary both words merge.
    const Case cases[] = {
        {{"a a"}, "aaa", false, {"aa", "a"}},
        {{"a a", "aa aa"}, "aaaa", false, {"aaaa"}},
        {{"b c", "a b"}, "abc", false, {"a", "bc"}},
        {{"a b", "b c"}, "abc", false, {"ab", "c"}},
        {{"x y", "b c", "a b", "b c"}, "abc", false, {"a", "bc"}},  // the first listing fixes the rank
        {{"a b c"}, "ab", false, {"a", "b"}},                       // second piece "b c" never matches
        {{"ab", "a ", " "}, "ab", false, {"a", "b"}},               // not two pieces: dropped
        {{"  a b"}, "ab", false, {"ab"}},                           // leading spaces skipped
        {{"h e", "l l", "he ll", "hell o"}, "hello", false, {"hello"}},
        {{kMarker + " h", kMarker + "h i"}, "hi hi", false, {"h", "i", kMarker + "hi"}},
        {{kMarker + " h", kMarker + "h i"}, "hi hi", true, {kMarker + "hi", kMarker + "hi"}},
    };
    for (const auto& c : cases) {
        // Every merge result needs an id, or a merged symbol could not be told from an unknown
        // one. The pieces are joined by removing the spaces, so "he ll" adds "hell". Ids from 100
        // up stay clear of the letters, which end at 27, and a piece listed twice keeps its first
        // id.
        json vocab = letterVocab();
        int id = 100;
        for (const auto& m : c.merges) {
            std::string piece = m;
            piece.erase(std::remove(piece.begin(), piece.end(), ' '), piece.end());
            if (!vocab.contains(piece)) vocab[piece] = id++;
        }
        auto t = make(vocab, c.merges);
        Ids expected;
        // A symbol missing from the vocabulary becomes -1, an id this vocabulary does not hold, so
        // a slip in the table shows up as a failure.
        for (const auto& s : c.symbols) expected.push_back(vocab.value(s, -1));
        EXPECT_EQ(t->encode(c.text, false, c.prependWordBoundary), expected)
            << "text " << c.text << ", first merge " << c.merges.front();
    }
}

TEST_F(BpeTest, AddedTokensComeFirstAndAreNotMatchedInsideText) {
    json vocab = letterVocab();
    // The same text has id 40 here and 90 among the added tokens, so the result tells which table
    // was asked first.
    vocab["ab"] = 40;
    // The last two entries lack an id or a content. They must not spoil the load or the valid
    // entries beside them.
    json added = json::array({{{"content", "ab"}, {"id", 90}},
                              {{"content", "<tag>"}, {"id", 91}},
                              {{"content", "skipped"}},
                              {{"id", 5}}});
    auto t = make(vocab, json::array({"a b"}), added);
    EXPECT_EQ(t->encode("ab", false, false), Ids{90});
    Ids tag = t->encode("<tag>", false, false);
    // The text is split into its five characters before any lookup, so the added token is never
    // seen as a whole; '<' and '>' have no entry but still yield one id each.
    EXPECT_EQ(tag.size(), 5u);
    EXPECT_EQ(std::count(tag.begin(), tag.end(), 91), 0);
}

// A character without an entry takes the id of "<unk>" from the added tokens (9), else from the
// vocabulary (3), else 0. The steps below remove one source after another.
TEST_F(BpeTest, UnknownSymbolFallbackChain) {
    json vocab = letterVocab();
    vocab["<unk>"] = 3;
    EXPECT_EQ(make(vocab, json::array())->encode("?", false, false), Ids{3});
    EXPECT_EQ(make(vocab, json::array(), json::array({{{"content", "<unk>"}, {"id", 9}}}))->encode("?", false, false),
              Ids{9});
    vocab.erase("<unk>");
    EXPECT_EQ(make(vocab, json::array())->encode("?", false, false), Ids{0});
    // Added tokens that are not all objects count as none.
    EXPECT_EQ(make(vocab, json::array(), json::array({{{"content", "<unk>"}, {"id", 9}}, 4}))->encode("?", false, false),
              Ids{0});
}

TEST_F(BpeTest, CaseAndCanonicalEquivalence) {
    json vocab = letterVocab();
    // The two keys use different Unicode forms on purpose. A precomposed É in the text has to find
    // the decomposed key 60, and the merge of decomposed é with t has to find the precomposed key
    // 61, so lookup must treat canonically equal strings as equal.
    vocab["e\xCC\x81"] = 60;       // é, decomposed
    vocab["\xC3\xA9t"] = 61;       // ét, precomposed
    auto t = make(vocab, json::array({"e\xCC\x81 t"}));
    EXPECT_EQ(t->encode("\xC3\x89", false, false), Ids{60});      // É precomposed
    EXPECT_EQ(t->encode("E\xCC\x81T", false, false), Ids{61});    // É decomposed, then T
    EXPECT_EQ(t->encode("ABC", false, false), t->encode("abc", false, false));
}

TEST_F(BpeTest, LoadErrors) {
    using Kind = BpeTokenizer::Error::Kind;
    // Overwrites the file, loads it and compares both kind and full message. An exception of
    // another type is not caught here and fails the test.
    auto expectError = [&](const std::string& content, Kind kind, const std::string& message) {
        testsupport::writeFile(dir / "tokenizer.json", content);
        try {
            BpeTokenizer::load(dir.path());
            ADD_FAILURE() << "loaded: " << content;
        } catch (const BpeTokenizer::Error& e) {
            EXPECT_EQ(e.kind(), kind) << content;
            EXPECT_STREQ(e.what(), message.c_str());
        }
    };
    expectError("[1]", Kind::invalidJSON, "Invalid JSON: Root is not a dictionary");
    expectError(R"({"model":[]})", Kind::missingField, "Missing required field: model");
    expectError(R"({"model":{"vocab":{},"merges":[]}})", Kind::missingField, "Missing required field: model.type");
    // The type is compared with case, so "bpe" is refused although "BPE" is accepted.
    expectError(R"({"model":{"type":"bpe","vocab":{},"merges":[]}})", Kind::unsupportedTokenizerType,
                "Unsupported tokenizer type: bpe. Only 'BPE' is supported.");
    // One value that is not an integer makes the whole vocabulary count as missing: the string "2"
    // is not converted, nor is 1.5 below rounded.
    expectError(R"({"model":{"type":"BPE","vocab":{"a":1,"b":"2"},"merges":[]}})", Kind::missingField,
                "Missing required field: model.vocab");
    expectError(R"({"model":{"type":"BPE","vocab":{"a":1.5},"merges":[]}})", Kind::missingField,
                "Missing required field: model.vocab");
    // Merges must be strings such as "a b"; the form with a pair of strings in an array is
    // refused.
    expectError(R"({"model":{"type":"BPE","vocab":{"a":1},"merges":[["a","b"]]}})", Kind::missingField,
                "Missing required field: model.merges");
    expectError(R"({"model":{"type":"BPE","vocab":{"a":1}}})", Kind::missingField,
                "Missing required field: model.merges");

    // A second folder is needed because the calls above have left a tokenizer.json in the first.
    testsupport::TempDirectory empty("vocab-bpe-empty");
    try {
        BpeTokenizer::load(empty.path());
        ADD_FAILURE();
    } catch (const BpeTokenizer::Error& e) {
        EXPECT_EQ(e.kind(), Kind::fileNotFound);
        EXPECT_EQ(std::string(e.what()), "tokenizer.json not found at " + (empty.path() / "tokenizer.json").string());
    }

    // A number beyond a double is the parser's range error, read as unreadable JSON too.
    for (const char* text : {"{\"model\":", "{\"model\":1e999}"}) {
        testsupport::writeFile(dir / "tokenizer.json", text);
        try {
            BpeTokenizer::load(dir.path());
            ADD_FAILURE() << text;
        } catch (const BpeTokenizer::Error&) {
            ADD_FAILURE() << "a syntax error is the JSON reader's, not a tokenizer error: " << text;
        } catch (const zuruduve::Error& e) {
            // Searching backwards from position 0 can match only at the start, so this checks the
            // prefix and leaves the rest of the message open.
            EXPECT_EQ(std::string(e.what()).rfind("Cannot parse ", 0), 0u) << e.what();
        }
    }
}

// Holds just the folder, because some tests need it empty or load from somewhere below it.
class CtcTokenizerTest : public ::testing::Test {
protected:
    testsupport::TempDirectory dir{"vocab-ctc"};
};

TEST_F(CtcTokenizerTest, WordStartAndContinuationForms) {
    json vocab = letterVocab();
    vocab[kMarker + "n"] = 50;
    vocab[kMarker + "y"] = 51;
    writeTokenizer(dir.path(), vocab, json::array({kMarker + " n", kMarker + " y"}));
    auto t = CtcTokenizer::load(dir.path());

    EXPECT_EQ(t->encode(""), Ids{1});
    EXPECT_EQ(t->encodeWithoutBoundary(""), Ids{});
    // The first variant has the word boundary, the second has not. For empty text they differ, {1}
    // against {}, so both are kept.
    EXPECT_EQ(t->encodeVariants(""), (std::vector<Ids>{{1}, {}}));

    // Only the first word changes between the two forms: marker + "n" (50) against plain "n" (15).
    // "York" follows a space, so it begins with 51 in both.
    Ids start{50, letter('e'), letter('w'), 51, letter('o'), letter('r'), letter('k')};
    Ids inner{letter('n'), letter('e'), letter('w'), 51, letter('o'), letter('r'), letter('k')};
    EXPECT_EQ(t->encode("New York"), start);
    EXPECT_EQ(t->encodeWithoutBoundary("New York"), inner);
    EXPECT_EQ(t->encodeVariants("New York"), (std::vector<Ids>{start, inner}));
}

TEST_F(CtcTokenizerTest, CoincidingEncodingsGiveOneVariant) {
    json vocab = letterVocab();
    // Both encodings become {25}, and a duplicate variant must be dropped.
    vocab[kMarker + "x"] = letter('x');  // the same id with and without the marker
    writeTokenizer(dir.path(), vocab, json::array({kMarker + " x"}));
    auto t = CtcTokenizer::load(dir.path());
    EXPECT_EQ(t->encodeVariants("x"), std::vector<Ids>{Ids{letter('x')}});
}

TEST_F(CtcTokenizerTest, LoadErrorsNameTheFolder) {
    try {
        // The folder is still empty here, so this check has to run before the write below.
        CtcTokenizer::load(dir.path());
        ADD_FAILURE();
    } catch (const CtcTokenizer::Error& e) {
        EXPECT_EQ(e.kind(), CtcTokenizer::Error::Kind::tokenizerNotFound);
        EXPECT_EQ(std::string(e.what()), "tokenizer.json not found at " + dir.path().string());
    }

    writeTokenizer(dir.path(), letterVocab(), json::array(), nullptr, "Unigram");
    try {
        CtcTokenizer::load(dir.path());
        ADD_FAILURE();
    } catch (const CtcTokenizer::Error& e) {
        EXPECT_EQ(e.kind(), CtcTokenizer::Error::Kind::initializationFailed);
        EXPECT_EQ(std::string(e.what()),
                  "Failed to initialize HuggingFace tokenizer: Unsupported tokenizer type: Unigram. Only 'BPE' is "
                  "supported.");
        // The original exception is kept with its type, so a caller can rethrow it and inspect the
        // cause.
        EXPECT_THROW(std::rethrow_exception(e.underlying()), BpeTokenizer::Error);
    }

    EXPECT_STREQ(CtcTokenizer::Error::missingFile("vocab.json", "/m").what(), "Missing required file 'vocab.json' in /m");
    EXPECT_STREQ(CtcTokenizer::Error::applicationSupportNotFound().what(), "Application Support directory not found");
}

TEST_F(CtcTokenizerTest, DefaultFolderIsTheSmallModelsOnly) {
    // Points the lookup of load() without an argument at the temporary folder, so the result does
    // not depend on models installed on the machine.
    testsupport::ScopedEnvironment env("XDG_DATA_HOME", dir.path().string());
    auto models = dir.path() / "Zuruduve" / "Models";
    // A valid tokenizer in the neighbouring folder: the load must fail all the same and name the
    // 110m folder it looked in.
    writeTokenizer(models / "parakeet-ctc-0.6b-coreml", letterVocab(), json::array());
    try {
        CtcTokenizer::load();
        ADD_FAILURE() << "loaded the 0.6B model's tokenizer";
    } catch (const CtcTokenizer::Error& e) {
        EXPECT_EQ(e.kind(), CtcTokenizer::Error::Kind::tokenizerNotFound);
        EXPECT_EQ(e.folder(), models / "parakeet-ctc-110m-coreml");
    }
    writeTokenizer(models / "parakeet-ctc-110m-coreml", letterVocab(), json::array());
    EXPECT_EQ(CtcTokenizer::load()->encode("ab"), (Ids{1, letter('a'), letter('b')}));
}

}  // namespace
