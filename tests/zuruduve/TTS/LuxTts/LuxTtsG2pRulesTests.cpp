#include <gtest/gtest.h>

#include "platform/system/Unicode.hpp"
#include "tests/zuruduve/TTS/LuxTts/LuxTtsG2pFixture.hpp"

using namespace zuruduve;

namespace {

struct RulesCase {
    const char* input;
    const char* expected;
};

const LuxTtsG2p& rulesG2p() {
    static const LuxTtsG2p g = luxg2ptest::fixtureG2p();
    return g;
}

void expectNormalized(const std::vector<RulesCase>& cases) {
    for (const auto& c : cases) EXPECT_EQ(rulesG2p().phonemizeNormalized(c.input), c.expected) << "input: " << c.input;
}

}  // namespace

TEST(LuxTtsG2pRules, UnknownWords) {
    const std::vector<RulesCase> cases = {
        // Possessives and plurals of known words: the ending follows the last phoneme.
        {"bus's", "bˈʌsɪz"},
        {"buzz's", "bˈʌzɪz"},
        {"dish's", "dˈɪʃɪz"},
        {"beige's", "bˈeɪʒɪz"},
        {"cat's", "kˈæts"},
        {"bee's", "bˈiːz"},
        {"cats'", "kˈæts"},
        {"dogs", "dˈɑːɡz"},
        {"Cats", "kˈæts"},
        // A plural whose stem is unknown is spelled; so is any unknown lower-case word.
        {"zogs", "zˌiːˌoʊdʒˌiːˈɛs"},
        {"zog", "zˌiːˌoʊdʒˈiː"},
        // Capitals: two letters spelled; a letter without a name leaves its mark only.
        {"AB", "ˌeɪbˈiː"},
        {"QX", "ˌˈɛks"},
        // Capitalised parts, an apostrophe after a capital, one-letter parts.
        {"XYZDog", "ˌɛkswˌaɪzˈiː dˈɑːɡ"},
        {"O'Brien", "ˈoʊ bɹˈaɪən"},
        {"O'NEIL", "ˈoʊ ˌɛnˌiːˌaɪˈɛl"},
        {"xCat", "ˈɛks kˈæt"},
        {"ACat", "ˈeɪ kˈæt"},
        // Digits are no letters.
        {"123", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(rulesG2p().oovPron(c.input), c.expected) << "word: " << c.input;
}

TEST(LuxTtsG2pRules, UnknownWordHelpers) {
    EXPECT_EQ(LuxTtsG2p::suffixS(""), "");
    EXPECT_EQ(LuxTtsG2p::suffixS("ɡˈɑːθ"), "ɡˈɑːθs");
    EXPECT_EQ(LuxTtsG2p::suffixS("ɹˈuːʒ"), "ɹˈuːʒɪz");
    EXPECT_EQ(LuxTtsG2p::letterNameWithStress("ˈeɪ", "ˌ"), "ˌeɪ");
    EXPECT_EQ(LuxTtsG2p::letterNameWithStress("ˌdʒˈiː", "ˈ"), "dʒˈiː");
    EXPECT_EQ(LuxTtsG2p::letterNameWithStress("hm", "ˈ"), "ˈhm");
    EXPECT_EQ(LuxTtsG2p::letterNameWithStress("", "ˌ"), "ˌ");
    EXPECT_EQ(rulesG2p().spellLetters("a-1b"), "ˌeɪbˈiː");

    const std::vector<std::pair<std::string, std::vector<std::string>>> parts = {
        {"XYZDog", {"XYZ", "Dog"}},
        {"O'Brien", {"O'", "Brien"}},
        {"camelCase", {"camel", "Case"}},
        {"ABC", {"ABC"}},
        {"a1B", {"a", "1", "B"}},
        // Characters of several scalars: an upper-case E with a combining acute
        // starts a part; a lower-case e with one continues it.
        {"xE\u0301cole", {"x", "E\u0301cole"}},
        {"Ae\u0301", {"Ae\u0301"}},
        {"", {}},
    };
    for (const auto& [word, expected] : parts) EXPECT_EQ(LuxTtsG2p::camelParts(word), expected) << word;

    EXPECT_EQ(LuxTtsG2p::firstPhone("ˈˌɑː"), "ɑ");
    EXPECT_EQ(LuxTtsG2p::firstPhone("ˈa\u0303b"), "a\u0303");  // one character with its combining tilde
    EXPECT_EQ(LuxTtsG2p::firstPhone("ˈˌ"), std::nullopt);
}

TEST(LuxTtsG2pRules, ClauseVariants) {
    expectNormalized({
        // One word ends its clause.
        {"word", "wˈɜːdF"},
        {"cat", "kˈæt"},
        // Start, before "ɹ", before a vowel, in the middle.
        {"word cat", "wˈɜːdS kˈæt"},
        {"word red", "wˈɜːdR ɹˈɛd"},
        {"word egg", "wˈɜːdV ˈɛɡ"},
        {"cat word cat", "kˈæt wˈɜːd kˈæt"},
        // Unstressed forms only when nothing stressed follows and no break does.
        {"for um", "fɔːɹ ʌm"},
        {"at um", "əɾ ʌm"},
        {"the um", "ðə ʌm"},
        {"the \"um\"", "ðˈiː ʌm"},
        {"for cat", "fˈɔː kˈæt"},
        {"for egg", "fˈɔːɹ ˈɛɡ"},
        // Capitals spelled unless the word keeps its pronunciation; one letter never.
        {"CAT", "sˌiːˌeɪtˈiː"},
        {"NATO", "nˈeɪtoʊ"},
        {"US", "jˌuːˈɛs"},
        {"A", "ɐ"},
        // Compounds: a lexicon row for the whole, else parts joined, the last in context.
        {"ice-cream", "ˈaɪs kɹˌiːm"},
        {"cat-dog", "kˈætdˈɑːɡ"},
        {"cat-word egg", "kˈætwˈɜːdV ˈɛɡ"},
        {"word-cat", "wˈɜːdkˈæt"},
        // A literal passes its first phoneme to the unit before it.
        {"word!cat", "wˈɜːdV ˈɛkskləmˌeɪʃən kˈæt"},
        {"word.cat", "wˈɜːdS dˈɑːt kˈæt"},
    });
}

TEST(LuxTtsG2pRules, ClausePhrases) {
    expectNormalized({
        // The longest usable phrase wins.
        {"of course not cat", "əv kˌɔːɹs nˈɑːt kˈæt"},
        {"of course cat", "əv kˈɔːɹs kˈæt"},
        // Ending the clause without a final: word by word, the last word's final.
        {"cat of course", "kˈæt ˈʌv kˈɔːɹsF"},
        // Final only: a unit only at the end.
        {"cat and so on", "kˈæt ænd sˈoʊ ˈɑːn"},
        {"and so on cat", "ˈænd sˈoʊ ˌoʊˈɛn kˈæt"},
        // Start only: a unit only at the start; at the end as well when flagged so.
        {"new york cat", "nuː jˈɔːɹkS kˈæt"},
        {"New York cat", "Nuː jˈɔːɹkC kˈæt"},
        {"cat new york", "kˈæt nˈuː jˈɔːɹk"},
        {"so red", "soʊ ɹˈɛdS"},
        {"so red cat", "sˈoʊ ɹˈɛd kˈæt"},
        // No phrase across a quotation mark.
        {"of \"course\" cat", "ˈʌv kˈɔːɹs kˈæt"},
    });
}

TEST(LuxTtsG2pRules, ClauseContexts) {
    expectNormalized({
        {"to present", "tˈuː pɹɪzˈɛnt"},
        {"to present present", "tˈuː pɹɪzˈɛnt pɹˈɛzənt"},
        {"to not present", "tˈuː nˈɑːt pɹɪzˈɛnt"},
        {"had present present present", "hˈæd pɹɪzˈɛntɪd pɹɪzˈɛntɪd pɹˈɛzənt"},
        {"had to present", "hˈæd tˈuː pɹɪzˈɛnt"},
        {"he presents", "hˈiː pɹɪzˈɛnts"},
        {"he present", "hˈiː pɹˈɛzənt"},
        {"the present", "ðˈiː pɹˈɛzn̩t"},
        {"present", "pɹˈɛzənt"},
        // Contractions are tested as their base word.
        {"isn't present", "ˈɪzənt pɹɪzˈɛnt"},
        {"won't present", "wˈoʊnt pɹɪzˈɛnt"},
        {"can't present", "kˈænt pɹɪzˈɛnt"},
        {"shan't present", "ʃˈænt pɹɪzˈɛnt"},
        {"don't present", "dˈoʊnt pɹɪzˈɛnt"},
        {"he'll present", "hˈiːl pɹɪzˈɛnt"},
        {"we've present", "wˈiːv pɹɪzˈɛnt"},
        {"it's present", "ˈɪts pɹɪzˈɛnt"},
        // Only a capital I opens a context.
        {"I present", "ˈaɪ pɹɪzˈɛnt"},
        {"i present", "ˈaɪ pɹˈɛzənt"},
        // A pause word as the third word breaks before it; as the second or last it does not.
        {"cat word and dog", "kˈæt wˈɜːdP ˈænd dˈɑːɡ"},
        {"word and dog", "wˈɜːdV ˈænd dˈɑːɡ"},
        {"cat word and", "kˈæt wˈɜːdV ˈænd"},
    });
}

TEST(LuxTtsG2pRules, ClauseItemsDirectly) {
    const auto& g = rulesG2p();
    using W = LuxTtsG2p::Word;
    // Not at the clause start, a start-only phrase is no unit.
    EXPECT_EQ(g.phonemizeClause({W{"new"}, W{"york"}}, false, {false, false}),
              (std::vector<std::string>{"nˈuː", "jˈɔːɹk"}));
    EXPECT_EQ(g.phonemizeClause({W{"new"}, W{"york"}}, true, {false, false}),
              (std::vector<std::string>{"nuː jˈɔːɹkS"}));
    EXPECT_EQ(g.phonemizeClause({W{"word"}, LuxTtsG2p::Literal{"x"}, LuxTtsG2p::Hyph{{"cat", "zz"}}, W{"123"}}, true,
                                {false, true, false, false}),
              (std::vector<std::string>{"wˈɜːdP", "x", "kˈætzˌiːzˈiː", ""}));
}

TEST(LuxTtsG2pRules, TextToPhonemes) {
    expectNormalized({
        {"", ""},
        {" \t\n ", ""},
        {"?", "?"},
        {"cat. dog", "kˈæt.dˈɑːɡ"},
        {"cat, dog", "kˈæt, dˈɑːɡ"},
        {"cat; dog: egg", "kˈæt; dˈɑːɡ: ˈɛɡ"},
        {"cat,dog", "kˈæt dˈɑːɡ"},
        {"cat.dog", "kˈæt dˈɑːt dˈɑːɡ"},
        {"cat!dog", "kˈæt ˈɛkskləmˌeɪʃən dˈɑːɡ"},
        {"cat?dog", "kˈætdˈɑːɡ"},
        {"cat\u2026 dog", "kˈætdˈɑːɡ"},
        {"cat \u2014 dog", "kˈæt; dˈɑːɡ"},
        {"cat \u2013 dog", "kˈæt; dˈɑːɡ"},
        {"cat - dog", "kˈæt dˈɑːɡ"},
        {"cat-dog-egg-bee", "kˈætdˈɑːɡˈɛɡbˈiː"},
        {"cat-4", "kˈæt fˈɔːɹ"},
        {"don't", "dˈoʊnt"},
        {"cats'", "kˈæts"},
        {"word 'dog", "wˈɜːdP dˈɑːɡ"},
        {"'word dog", "wˈɜːdS dˈɑːɡ"},
        {"word \"dog\"", "wˈɜːdP dˈɑːɡ"},
        {"\"word dog", "wˈɜːdS dˈɑːɡ"},
        {"(word) dog", "wˈɜːdP dˈɑːɡ"},
        {"cat\u00E9dog", "kˈæt ˈeɪ dˈɑːɡ"},
        {"cat4", "kˈæt fˈɔːɹ"},
        {"cat #dog", "kˈæt dˈɑːɡ"},
        {"  cat  ,  dog  ", "kˈæt, dˈɑːɡ"},
        {"cat\ndog", "kˈæt dˈɑːɡ"},
        {"caf\xC3", "sˌiːˌeɪˈɛf"},  // ill-formed UTF-8: the broken byte is dropped as a symbol
    });
    // The normaliser runs first: three full stops are an ellipsis, curly
    // quotes straight ones.
    EXPECT_EQ(rulesG2p().phonemize("cat... dog"), "kˈætdˈɑːɡ");
    EXPECT_EQ(rulesG2p().phonemize("it\u2019s \u201Cpresent\u201D"), "ˈɪts pɹɪzˈɛnt");
}

TEST(LuxTtsG2pRules, AnyInputGivesCleanPhonemes) {
    // Random bytes and random mixes of the characters the rules treat
    // specially: never a failure, always well-formed text with single blanks.
    const std::vector<std::string> pieces = {"cat", "dog", "word", "-", "'", "\"", "(", ")", ".", "!", "?", ",",
                                             ";", ":", "\u2026", "\u2014", " ", "  ", "\t", "\n", "4", "\u00E9",
                                             "E\u0301", "\u2019", "O'", "AB", "NATO", "of course", "\xC3", "\xFF"};
    std::mt19937 rng(7);
    for (int round = 0; round < 300; ++round) {
        std::string text;
        const int n = static_cast<int>(rng() % 12);
        for (int i = 0; i < n; ++i) {
            if (rng() % 5 == 0)
                text += static_cast<char>(rng() % 256);
            else
                text += pieces[rng() % pieces.size()];
        }
        for (const std::string& out : {rulesG2p().phonemize(text), rulesG2p().phonemizeNormalized(text)}) {
            EXPECT_TRUE(platform::system::unicode::isValidUtf8(out)) << text;
            EXPECT_EQ(out.find("  "), std::string::npos) << text;
            EXPECT_TRUE(out.empty() || (out.front() != ' ' && out.back() != ' ')) << text;
        }
    }
}
