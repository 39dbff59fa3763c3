/*
 * Tests how text becomes IPA: each word tries a chain of lexicon lookups, letter-by-letter
 * spelling and the G2P model, and keeps its own letters if all of them give nothing. The fixture
 * installs a shared G2P model that maps each known letter to one phoneme, so fallback results can
 * be worked out by hand. Words and punctuation marks are joined with spaces. A call fails only
 * when no word was resolved at all.
 */
#include <gtest/gtest.h>

#include "tests/support/G2PTestModels.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/TTS/G2P/G2PModel.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "zuruduve/TTS/StyleTTS2/StyleTTS2Phonemizer.hpp"

using namespace zuruduve;

namespace {

// "lox" has an entry without phonemes, which must count as a miss. The last key uses the
// single-character é, while the test looks it up as e plus a combining accent.
PhonemeLexicon lower() {
    return {
        {"hello", {"h", "ə", "l", "ˈO"}},
        {"world", {"w", "ˈɜ", "ɹ", "l", "d"}},
        {"ai", {"ˈI"}},
        {"nasa", {"n", "ˈæ", "s", "ə"}},
        {"email", {"ˈi", "m", "A", "l"}},
        {"lox", {}},
        {"caf\u00E9", {"k", "æ", "f", "ˈA"}},
    };
}

// One map serves two purposes: exact-case words such as "Hello", and the names of single capitals
// used for spelling.
PhonemeLexicon letters() {
    return {{"A", {"ˈA"}}, {"I", {"ˈI"}}, {"F", {"ˈɛ", "f"}}, {"B", {"b", "ˈi"}}, {"Hello", {"h", "ɛ"}}};
}

struct StyleTTS2PhonemizerTest : ::testing::Test {
    void SetUp() override {
        testsupport::G2PVocabulary v;
        // Both tables share their ids, so the copying models turn letter 10, "c", into phoneme 10,
        // "k". Capital "B" and the letters of "lox" are left out on purpose, to reach the
        // unknown-letter and no-result cases.
        v.graphemeToId = {{"c", 10}, {"a", 11}, {"t", 12}, {"b", 13}, {"F", 14}, {"i", 15}, {"1", 16}, {"I", 17}};
        v.idToPhoneme = {{10, "k"}, {11, "æ"}, {12, "t"}, {13, "b"}, {14, "f"}, {15, "ɪ"}, {16, "w"}, {17, "ɪ"}};
        testsupport::writeG2PVocabulary(dir / "g2p_vocab.json", v);
        testsupport::writeG2PCopyEncoder(dir / "G2PEncoder.mlmodelc", 40);
        testsupport::writeG2PCopyDecoder(dir / "G2PDecoder.mlmodelc");
        // The phonemizer uses the shared model, so it has to be installed before a test phonemizes
        // anything, and removed afterwards because its directory goes away with the fixture.
        G2PModel::resetShared(std::make_shared<G2PModel>(dir.path()));
    }
    void TearDown() override { G2PModel::resetShared(); }

    testsupport::ScopedEnvironment env{"CI", std::nullopt};
    testsupport::TempDirectory dir;
    testsupport::LogCapture logs;
};

}  // namespace

TEST_F(StyleTTS2PhonemizerTest, RuleChain) {
    const StyleTTS2Phonemizer full(lower(), letters());
    const StyleTTS2Phonemizer noLetters(lower(), {});
    struct Row {
        const StyleTTS2Phonemizer* p;
        const char* text;
        const char* ipa;
    };
    const Row rows[] = {
        {&full, "", ""},
        {&full, "   ", ""},
        {&full, "...", ". . ."},
        {&full, "hello, world.", "həlˈoʊ , wˈɜɹld ."},
        {&full, "Hello", "hɛ"},                    // exact case-sensitive entry first
        {&noLetters, "HELLO", "həlˈoʊ"},           // key in the lower-case map
        {&full, "AI", "ˈeɪ ˈaɪ"},                  // letter names win over "ai"
        {&noLetters, "AI", "ˈaɪ"},                 // unspellable: the lexicon entry
        {&full, "NASA", "nˈæsə"},                  // lexicon before spelling
        {&full, "FBI", "ˈɛf bˈi ˈaɪ"},             // spelled letter by letter
        {&full, "Fbi", "fbɪ"},                     // not all capitals: the model
        {&full, "FBI1", "fɪw"},                    // "B" unknown to the model
        {&full, "E-Mail", "ˈimeɪl"},              // key drops the hyphen
        {&full, "cafe\u0301", "kæfˈeɪ"},          // canonically equal key
        {&full, "cat lox", "kæt lox"},            // empty entry: model, then graphemes
    };
    for (const Row& r : rows) EXPECT_EQ(r.p->phonemize(r.text), r.ipa) << r.text;
    EXPECT_TRUE(logs.contains("Letter-name override 'AI' unspellable (missing per-letter lexicon entries); "
                              "falling back to the bundled pronunciation", "StyleTTS2Phonemizer"));
    EXPECT_TRUE(logs.contains("G2P returned nil for 'lox'; passing graphemes", "StyleTTS2Phonemizer"));
    // This is the "cat lox" row: only "cat" counts as a fallback, and "lox", which kept its
    // letters, counts in neither total.
    EXPECT_TRUE(logs.contains("Phonemized 2 tokens \u2014 lexicon hits: 0, G2P fallback: 1", "StyleTTS2Phonemizer"));
    // The text first becomes ". . .", five characters. Id 0 leads, 4 is the full stop and 16 the
    // space.
    EXPECT_EQ(full.encode("..."), (std::vector<std::int32_t>{0, 4, 16, 4, 16, 4}));
}

TEST_F(StyleTTS2PhonemizerTest, NothingResolvedFails) {
    const StyleTTS2Phonemizer empty({}, {});
    struct Row {
        std::string text;
        std::string tail;
    };
    // Punctuation between unresolved words does not save the call. The last row shows that the
    // message quotes at most 40 characters of the input.
    const Row rows[] = {
        {"xyzzy", "(input='xyzzy')"},
        {"#", "(input='#')"},
        {"zz, zz!", "(input='zz, zz!')"},
        {std::string(50, 'z'), "(input='" + std::string(40, 'z') + "')"},
    };
    for (const Row& r : rows) {
        try {
            empty.phonemize(r.text);
            ADD_FAILURE() << "no error for " << r.text;
        } catch (const StyleTTS2Error& e) {
            EXPECT_EQ(e.kind(), StyleTTS2Error::Kind::phonemizationFailed);
            // substr(8) drops the prefix "(input='", which is eight characters long and is already
            // part of the literal.
            EXPECT_EQ(e.text(), "no words resolved by lexicon or G2P (input='" + r.tail.substr(8));
        }
    }
}

TEST_F(StyleTTS2PhonemizerTest, AModelErrorForOneWordLeavesItsLetters) {
    // A broken model: every word fails, but the lexicon resolves the other one.
    G2PModel::resetShared(std::make_shared<G2PModel>(dir.path() / "missing"));
    const StyleTTS2Phonemizer p(lower(), {});
    EXPECT_EQ(p.phonemize("hello zork"), "həlˈoʊ zork");
    EXPECT_TRUE(logs.contains("G2P failed for 'zork': ", "StyleTTS2Phonemizer"));
    // Only the five shorthand capitals are expanded; other characters, like "x", pass through.
    EXPECT_EQ(StyleTTS2Phonemizer::expandMisakiShorthand("AIOWYx"), "eɪaɪoʊaʊɔɪx");
}
