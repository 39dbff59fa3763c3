// Kokoro's English phonemizer on a small test lexicon: word splitting,
// punctuation gluing, the lexicon rule chain, acronyms, possessives,
// compounds and the G2P fallback.
#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/support/G2PTestModels.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/TTS/G2P/G2PModel.hpp"
#include "zuruduve/TTS/G2P/LexiconAssetCache.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudEnglishPhonemizer.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudError.hpp"

using namespace zuruduve;
using Phonemizer = RaveziVudEnglishPhonemizer;
using Words = std::vector<std::string>;

namespace {

// Keys are lower case, and a stress mark is part of the vowel's token. The tokens are joined
// without a separator, so "hello" reads "həlˈO". Words such as "qux", "zoo" and "zed" are absent
// on purpose of the fallback tests: adding them here would keep them from reaching the fallback.
PhonemeLexicon lower() {
    return {
        {"hello", {"h", "ə", "l", "ˈO"}},
        {"world", {"w", "ˈɜ", "ɹ", "l", "d"}},
        {"john", {"ʤ", "ˈɑ", "n"}},
        {"pat", {"p", "ˈæ", "t"}},
        {"max", {"m", "ˈæ", "k", "s"}},
        {"well", {"w", "ˈɛ", "l"}},
        {"known", {"n", "ˈO", "n"}},
        {"dogs", {"d", "ˈɔ", "ɡ", "z"}},
        {"mother-in-law", {"m", "ˈʌ", "ð", "ə", "ɹ", "ɪ", "n", "l", "ˌɔ"}},
        {"lost", {}},  // every token filtered away
        {"us", {"ˈʌ", "s"}},
        {"'tis", {"t", "ˈɪ", "z"}},
        {"don't", {"d", "ˈO", "n", "t"}},
        {"polish", {"p", "ˈɑ", "l", "ɪ", "ʃ"}},
        {"church", {"ʧ", "ˈɜ", "ɹ", "ʧ"}},
    };
}

// The single capitals are the letter names used for spelling words out; a word can be spelled only
// if all its letters are here. "Polish" has a lower-case twin with another vowel, which shows
// which table was used.
PhonemeLexicon caseSensitive() {
    return {
        {"A", {"ˈA"}}, {"I", {"ˈI"}}, {"U", {"j", "ˈu"}}, {"S", {"ˈɛ", "s"}},
        {"N", {"ˈɛ", "n"}}, {"X", {"ˈɛ", "k", "s"}}, {"Polish", {"p", "ˈO", "l", "ɪ", "ʃ"}},
    };
}

// The punctuation set decides which marks survive into the output; with an empty set they are
// dropped. The other arguments replace the custom and the case-sensitive lexicon, while the
// lower-case one is fixed.
Phonemizer make(std::set<std::string> punctuation = {",", ".", "!", "?", "'", "¡"},
                std::map<std::string, std::string> custom = {}, PhonemeLexicon cs = caseSensitive()) {
    return Phonemizer(lower(), std::move(cs), std::move(custom), std::move(punctuation));
}

// Records every key handed to it; answers from a table.
struct RecordingFallback {
    std::map<std::string, std::vector<std::string>> answers;
    std::vector<std::string> calls;
    Phonemizer::Fallback fn() {
        // The function holds a pointer to this object, so the object must outlive it. Each call is
        // recorded before the lookup, so keys without an answer show up as well, in the order they
        // were asked for.
        return [this](const std::string& key) -> std::optional<std::vector<std::string>> {
            calls.push_back(key);
            const auto it = answers.find(key);
            if (it == answers.end()) return std::nullopt;
            return it->second;
        };
    }
};

// Returns the error message for comparison. A call that does not throw is reported as a failure
// and gives an empty string; an exception of another type passes through to the test.
std::string failure(const Phonemizer& p, const std::string& text) {
    try {
        p.phonemize(text, {});
    } catch (const RaveziVudError& e) {
        EXPECT_EQ(e.kind(), RaveziVudError::Kind::inputProcessingFailed);
        return e.what();
    }
    ADD_FAILURE() << "no RaveziVudError for '" << text << "'";
    return {};
}

}  // namespace

// Inner hyphens and apostrophes stay in the word, and a trailing apostrophe is split off. A
// leading one stays only on known short forms, in either case: "'Twas" is one token, "'hello" is
// two. It must also touch the word, so "' tis" is split.
TEST(RaveziVudEnglishPhonemizer, SplitWords) {
    struct Case {
        const char* text;
        Words tokens;
    };
    const Case cases[] = {
        {"Hello, world!", {"Hello", ",", "world", "!"}},
        {"well-known mp3", {"well-known", "mp3"}},
        {"don't", {"don't"}},
        {"dogs'", {"dogs", "'"}},
        {"dogs' bone", {"dogs", "'", "bone"}},
        {"'tis", {"'tis"}},
        {"'Twas here", {"'Twas", "here"}},
        {"'hello", {"'", "hello"}},
        {"' tis", {"'", "tis"}},
        {"rock'n'roll", {"rock'n'roll"}},
        {"a\tb\nc", {"a", "b", "c"}},
        {"(x)", {"(", "x", ")"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(Phonemizer::splitWords(c.text), c.tokens) << c.text;
}

// The key keeps letters, digits and apostrophes, accented letters included, and loses hyphens and
// other marks. Input of marks alone leaves an empty key. Both curly quotes and the modifier letter
// U+02BC become the plain apostrophe.
TEST(RaveziVudEnglishPhonemizer, NormalizeKeyAndApostrophes) {
    EXPECT_EQ(Phonemizer::normalizeKey("Rock-'n'-Roll!"), "rock'n'roll");
    EXPECT_EQ(Phonemizer::normalizeKey("Café42"), "café42");
    EXPECT_EQ(Phonemizer::normalizeKey("--"), "");
    EXPECT_EQ(Phonemizer::normalizeApostrophes("John\u2019s \u2018x\u02BC"), "John's 'x'");
    EXPECT_EQ(Phonemizer::normalizeApostrophes("plain"), "plain");
}

TEST(RaveziVudEnglishPhonemizer, PunctuationIsGluedToThePrecedingWord) {
    EXPECT_EQ(make().phonemize("Hello, world!", {}), "həlˈO, wˈɜɹld!");
    // Dropping the marks does not join the words: the space between them remains.
    EXPECT_EQ(make({}).phonemize("Hello, world!", {}), "həlˈO wˈɜɹld");
    EXPECT_EQ(make().phonemize("  hello  world  ", {}), "həlˈO wˈɜɹld");
}

// With no word before them, marks have nothing to attach to. Neighbouring marks form one piece, so
// "?!" is not split, and a space separates it from the word.
TEST(RaveziVudEnglishPhonemizer, LeadingPunctuationIsAPieceOfItsOwn) {
    EXPECT_EQ(make().phonemize("¡hello!", {}), "¡ həlˈO!");
    EXPECT_EQ(make().phonemize("?! hello", {}), "?! həlˈO");
}

// "US" is spelled although the lexicon has "us", which would give "ˈʌs". The letter names are
// joined by a space. A custom entry still comes before the spelling.
TEST(RaveziVudEnglishPhonemizer, LetterNameOverridesAreSpelled) {
    EXPECT_EQ(make().phonemize("US", {}), "jˈu ˈɛs");
    EXPECT_EQ(make().phonemize("AI", {}), "ˈA ˈI");
    EXPECT_EQ(make({}, {{"US", "ʌˈɛs"}}).phonemize("US", {}), "ʌˈɛs");
    // Lower case is an ordinary word.
    EXPECT_EQ(make().phonemize("us", {}), "ˈʌs");
}

TEST(RaveziVudEnglishPhonemizer, UnspellableOverrideWarnsAndUsesTheLexicon) {
    testsupport::LogCapture log;
    // "S" alone is not enough: the override is given up as a whole instead of spelling half the
    // word, and the lookup goes on to "us".
    const auto p = make({}, {}, {{"S", {"ˈɛ", "s"}}});  // no "U"
    EXPECT_EQ(p.phonemize("US", {}), "ˈʌs");
    EXPECT_TRUE(log.contains("Letter-name override 'US' unspellable (missing per-letter lexicon entries); "
                             "falling back to the bundled pronunciation",
                             "RaveziVudEnglishPhonemizer"));
}

// Four and five capitals are spelled without asking the fallback. Six are too many, so "NASAXX" is
// treated as a word and reaches the fallback under its lower-case key.
TEST(RaveziVudEnglishPhonemizer, AcronymsOfTwoToFiveCapitalsAreSpelled) {
    RecordingFallback fb;
    fb.answers["nasaxx"] = {"n", "æ", "s", "ə", "k", "s"};
    const auto p = make();
    EXPECT_EQ(p.phonemize("NASA", fb.fn()), "ˈɛn ˈA ˈɛs ˈA");
    EXPECT_EQ(p.phonemize("NASAS", fb.fn()), "ˈɛn ˈA ˈɛs ˈA ˈɛs");
    EXPECT_TRUE(fb.calls.empty());
    EXPECT_EQ(p.phonemize("NASAXX", fb.fn()), "næsəks");
    EXPECT_EQ(fb.calls, Words{"nasaxx"});
}

TEST(RaveziVudEnglishPhonemizer, CustomLexiconComesFirst) {
    const auto p = make({}, {{"hello", "HALLO"}, {"world", "WELT"}});
    // "World!" matches the custom key "world", so the custom lookup also works on the lower-cased
    // word.
    EXPECT_EQ(p.phonemize("hello World!", {}), "HALLO WELT");
}

TEST(RaveziVudEnglishPhonemizer, CaseSensitiveEntriesWinOverLowerCaseOnes) {
    EXPECT_EQ(make().phonemize("Polish polish", {}), "pˈOlɪʃ pˈɑlɪʃ");
    // Five capitals could be an acronym, but a lexicon entry is preferred to spelling.
    EXPECT_EQ(make().phonemize("HELLO", {}), "həlˈO");
}

// The base is looked up and the ending follows its last sound: "n" is voiced and takes "z", "t" is
// voiceless and takes "s", and the hissing "s" and "ʧ" take "ᵻz". The curly apostrophe gives the
// same result as the plain one.
TEST(RaveziVudEnglishPhonemizer, PossessivesTakeTheSuffixOfTheirLastSound) {
    RecordingFallback fb;
    const auto p = make();
    EXPECT_EQ(p.phonemize("John's", fb.fn()), "ʤˈɑnz");
    EXPECT_EQ(p.phonemize("Pat's", fb.fn()), "pˈæts");
    EXPECT_EQ(p.phonemize("Max's", fb.fn()), "mˈæksᵻz");
    EXPECT_EQ(p.phonemize("church's", fb.fn()), "ʧˈɜɹʧᵻz");
    EXPECT_EQ(p.phonemize("John\u2019s", fb.fn()), "ʤˈɑnz");
    EXPECT_TRUE(fb.calls.empty());
}

// The table could answer "zed", so a lookup of the base would succeed and appear in the calls.
// Asking for bases would run the model on part of a word and add the suffix by rule, where the
// whole word already has an answer.
TEST(RaveziVudEnglishPhonemizer, PossessiveBasesNeverUseTheFallback) {
    RecordingFallback fb;
    fb.answers["zed"] = {"z", "ɛ", "d"};
    fb.answers["zed's"] = {"z", "ɛ", "d", "z"};
    EXPECT_EQ(make().phonemize("Zed's", fb.fn()), "zɛdz");
    // Only the whole word reaches the fallback.
    EXPECT_EQ(fb.calls, Words{"zed's"});
}

// The splitter makes the apostrophe a token of its own, so it is handled like any punctuation:
// glued on if it is in the set, dropped if not.
TEST(RaveziVudEnglishPhonemizer, TrailingApostropheOfAPluralPossessive) {
    EXPECT_EQ(make().phonemize("dogs'", {}), "dˈɔɡz'");
    EXPECT_EQ(make({}).phonemize("dogs'", {}), "dˈɔɡz");
}

TEST(RaveziVudEnglishPhonemizer, KnownLeadingApostropheWords) {
    EXPECT_EQ(make().phonemize("'tis", {}), "tˈɪz");
    // Not a known short form, so the apostrophe is split off and stands as a leading piece.
    EXPECT_EQ(make().phonemize("'hello", {}), "' həlˈO");
    EXPECT_EQ(make().phonemize("don't", {}), "dˈOnt");
}

// The parts are joined by a space, and only a part the lexicons lack is handed to the fallback:
// "zoo" is asked for, "well" is not.
TEST(RaveziVudEnglishPhonemizer, HyphenatedCompoundsResolvePartByPart) {
    RecordingFallback fb;
    EXPECT_EQ(make().phonemize("well-known", fb.fn()), "wˈɛl nˈOn");
    EXPECT_TRUE(fb.calls.empty());
    fb.answers["zoo"] = {"z", "u"};
    EXPECT_EQ(make().phonemize("well-zoo", fb.fn()), "wˈɛl zu");
    EXPECT_EQ(fb.calls, Words{"zoo"});
}

// One unresolved part discards the parts already found, and the whole word is asked for with its
// hyphen removed. The warning about "qux" is logged even though the compound then gets an answer.
TEST(RaveziVudEnglishPhonemizer, CompoundWithAnUnknownPartGoesToTheFallbackWhole) {
    RecordingFallback fb;
    fb.answers["wellqux"] = {"w", "ɛ", "l", "k", "ʌ", "k", "s"};
    testsupport::LogCapture log;
    EXPECT_EQ(make().phonemize("well-qux", fb.fn()), "wɛlkʌks");
    EXPECT_EQ(fb.calls, (Words{"qux", "wellqux"}));
    EXPECT_TRUE(log.contains("G2P returned nil for word 'qux' — skipping"));
}

// The full compound is tried before its parts. "mother", "in" and "law" have no entries, so going
// part by part would have called the fallback. The last sound is a vowel, hence the suffix "z".
TEST(RaveziVudEnglishPhonemizer, WholeCompoundPossessiveUsesTheCompoundsEntry) {
    RecordingFallback fb;
    EXPECT_EQ(make().phonemize("mother-in-law's", fb.fn()), "mˈʌðəɹɪnlˌɔz");
    EXPECT_TRUE(fb.calls.empty());
}

// An entry with an empty token list must not count as a hit, or the word would vanish silently
// instead of reaching the fallback.
TEST(RaveziVudEnglishPhonemizer, EntriesThatLostAllTokensAreNotFound) {
    RecordingFallback fb;
    fb.answers["lost"] = {"l", "ɔ", "s", "t"};
    EXPECT_EQ(make().phonemize("lost", fb.fn()), "lɔst");
    EXPECT_EQ(fb.calls, Words{"lost"});
}

TEST(RaveziVudEnglishPhonemizer, UnresolvedWordsAreSkippedWithAWarning) {
    RecordingFallback fb;
    testsupport::LogCapture log;
    // The mark outlives its skipped word and is glued to the last piece before it, here "hello".
    EXPECT_EQ(make().phonemize("hello Qux!", fb.fn()), "həlˈO!");
    EXPECT_EQ(fb.calls, Words{"qux"});
    EXPECT_TRUE(log.contains("G2P returned nil for word 'qux' — skipping", "RaveziVudEnglishPhonemizer"));
    // Without a fallback nothing is logged and the word is dropped too.
    EXPECT_EQ(make().phonemize("hello qux", {}), "həlˈO");
}

TEST(RaveziVudEnglishPhonemizer, EmptyFallbackAnswerCountsAsNone) {
    RecordingFallback fb;
    // The key is found, so an empty list is returned and not nullopt; both lead to the word being
    // skipped.
    fb.answers["qux"] = {};
    EXPECT_EQ(make().phonemize("hello qux", fb.fn()), "həlˈO");
}

// Unlike a missing answer, an exception is not skipped over: it is logged with the word and passed
// on with its own type, and the phonemes of "hello" are lost.
TEST(RaveziVudEnglishPhonemizer, FallbackErrorsEndTheCall) {
    testsupport::LogCapture log;
    const Phonemizer::Fallback failing = [](const std::string&) -> std::optional<std::vector<std::string>> {
        throw std::runtime_error("model broke");
    };
    EXPECT_THROW(make().phonemize("hello qux world", failing), std::runtime_error);
    EXPECT_TRUE(log.contains("G2P failed on word 'qux': model broke", "RaveziVudEnglishPhonemizer"));
}

// Blank input is refused up front. Marks alone pass that check, but the empty punctuation set
// drops them and nothing is left. The message quotes the text without its outer spaces.
TEST(RaveziVudEnglishPhonemizer, EmptyInputAndEmptyOutputFail) {
    EXPECT_EQ(failure(make(), ""), "RaveziVud input processing failed: (empty input)");
    EXPECT_EQ(failure(make(), " \n\t "), "RaveziVud input processing failed: (empty input)");
    EXPECT_EQ(failure(make({}), " ?! "), "RaveziVud input processing failed: produced no phonemes for input '?!'");
}

TEST(RaveziVudEnglishPhonemizer, WorksWithoutLexicons) {
    RecordingFallback fb;
    fb.answers["hi"] = {"h", "ˈI"};
    const Phonemizer p(PhonemeLexicon{}, PhonemeLexicon{}, {}, {});
    EXPECT_EQ(p.phonemize("HI", fb.fn()), "hˈI");  // no letter names to spell with
    EXPECT_EQ(fb.calls, Words{"hi"});
}

TEST(RaveziVudEnglishPhonemizer, LexiconCacheAndG2PModelAsTheFallback) {
    testsupport::ScopedEnvironment ci("CI", std::nullopt);
    testsupport::TempDirectory dir;
    // "Z" is not among the tokens allowed below, so the cache filters it out of the entry and
    // "hello" ends in "O".
    testsupport::writeFile(dir / "us_lexicon_cache.json",
                           R"({"lower": {"hello": ["h", "ə", "l", "ˈ", "O", "Z"]}, "caseSensitive": {}})");
    LexiconAssetCache cache;
    cache.ensureLoaded(dir.path(), {"h", "ə", "l", "ˈ", "O", "k", "æ", "t", ","});
    testsupport::G2PVocabulary v;
    // Only "cat" needs the model: its letters map to 10, 11 and 12, the copy models hand these ids
    // back, and they read "k", "æ" and "t".
    v.graphemeToId = {{"c", 10}, {"a", 11}, {"t", 12}};
    v.idToPhoneme = {{10, "k"}, {11, "æ"}, {12, "t"}};
    testsupport::writeG2PVocabulary(dir / "g2p_vocab.json", v);
    testsupport::writeG2PCopyEncoder(dir / "G2PEncoder.mlmodelc", 40);
    testsupport::writeG2PCopyDecoder(dir / "G2PDecoder.mlmodelc");
    G2PModel g2p(dir.path());
    const auto lex = cache.lexicons();
    const Phonemizer p(lex.word, lex.caseSensitive, {}, {","});
    EXPECT_EQ(p.phonemize("Hello, cat", [&](const std::string& key) { return g2p.phonemize(key); }), "həlˈO, kæt");
}
