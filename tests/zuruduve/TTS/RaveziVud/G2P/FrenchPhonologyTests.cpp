// The French phonemiser: stress placement, the IPA-to-Kokoro mapping step by
// step, word pronunciation, liaison and whole texts over a fake lookup.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <string>
#include <vector>

#include "platform/system/Unicode.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/French/FrenchPhonology.hpp"

using zuruduve::FrenchPhonology;
using zuruduve::RaveziVudLexicon;
using Stress = FrenchPhonology::Stress;
using Pronunciation = FrenchPhonology::Pronunciation;
namespace uc = platform::system::unicode;

namespace {

// A lookup over fixed forms that records each question in order. The returned function holds a
// pointer to this object, so the object must outlive it; forms added later are seen by it.
struct FakeLexicon {
    std::map<std::string, std::string> forms;
    std::vector<std::string> hAspire;
    std::vector<std::string> asked;
    FrenchPhonology::Lookup lookup() {
        return [this](const std::string& word) -> std::optional<Pronunciation> {
            asked.push_back(word);
            const auto it = forms.find(word);
            if (it == forms.end()) return std::nullopt;
            // The flag is worked out for found words only and travels with the pronunciation,
            // where it later blocks liaison.
            const bool h = std::find(hAspire.begin(), hAspire.end(), word) != hAspire.end();
            return Pronunciation::fromLexicon(it->second, h);
        };
    }
};

// The three lists fill forms, hAspire and asked in that order. Each call builds a fresh object, so
// a test may add forms or read the questions without touching others.
FakeLexicon frenchWords() {
    return {{{"tout", "tu"}, {"le", "lə"}, {"monde", "mɔ̃d"}, {"les", "le"}, {"amis", "ami"}, {"héros", "eʁo"},
             {"homme", "ɔm"}, {"il", "il"}, {"ici", "isi"}, {"dis", "di"}, {"donne", "dɔn"}, {"moi", "mwa"},
             {"va", "va"}, {"mot", "mo"}, {"aujourd", "oʒuʁd"}, {"hui", "ɥi"}, {"petit", "pəti"}},
            {"héros"},
            {}};
}

}  // namespace

TEST(FrenchPhonology, StressedVowelAndStressMarks) {
    EXPECT_EQ(FrenchPhonology::lastVowelIndex(uc::scalars("ə")), 0);
    EXPECT_EQ(FrenchPhonology::lastVowelIndex(uc::scalars("lə")), 1);
    // The final schwa is passed over for the ɔ at index 1. A schwa is chosen only when the word
    // has no other vowel, as in "lə".
    EXPECT_EQ(FrenchPhonology::lastVowelIndex(uc::scalars("pɔʁtə")), 1);
    EXPECT_EQ(FrenchPhonology::lastVowelIndex(uc::scalars("pʁ")), -1);
    // The mark goes right before the vowel, not before the syllable. The nasal vowel is two
    // scalars, and the mark must not come between the letter and its tilde.
    EXPECT_EQ(FrenchPhonology::addStress("ʒɑ̃", Stress::primary), "ʒˈɑ̃");
    EXPECT_EQ(FrenchPhonology::addStress("se", Stress::secondary), "sˌe");
    EXPECT_EQ(FrenchPhonology::addStress("se", Stress::none), "se");
    EXPECT_EQ(FrenchPhonology::addStress("ʃ", Stress::primary), "ʃ");
    EXPECT_EQ(FrenchPhonology::stripStress("ˌɛsˈɛf"), "ɛsɛf");
}

TEST(FrenchPhonology, MappingToKokoroNotationStepByStep) {
    // The same sounds can map differently by spelling, so a row gives both; "apsɑ̃" gets its b
    // from "absent" and keeps its p with "apsent".
    struct Row {
        const char* ipa;
        const char* word;
        const char* expected;
    };
    // The numbers name the step that a row exercises. Rows with an empty word test steps that need
    // the sounds alone. In "œʁœ" only the first vowel changes, since the last one is stressed; in
    // "pɔʁte" the ʁ closes the syllable and keeps ɔ, while "ʒɔli" has an open one and gets o.
    const std::vector<Row> rows = {
        {"gʁɑ̃", "", "ɡʁɑ̃"},          // 1: ASCII g
        {"pɥisk", "", "pyisk"},       // 1: ɥ, empty word
        {"ʼaʁ‿i", "", "aʁi"},         // 1: apostrophe and undertie deleted
        {"apsɑ̃", "absent", "absɑ̃"},  // 2: spelled b before s
        {"apsɑ̃", "apsent", "apsɑ̃"},
        {"pti", "petit", "pəti"},     // 3: schwa after the spelled e
        {"pʁi", "pelri", "pʁi"},      // 3: the cluster stays
        {"bɛt", "bête", "bɛt"},       // 3: ê is not e
        {"desɛʁ", "dessert", "dɛsɛʁ"}, // 3 not (double letter), 4: e before ss
        {"teʁ", "terre", "tɛʁ"},      // 4: rr is ʁ
        {"bel", "belle", "bɛl"},
        {"œʁœ", "heureux", "øʁœ"},    // 5: œ before the stressed vowel
        {"ʒɔli", "joli", "ʒoli"},     // 5: open syllable
        {"kɔmœ̃", "commun", "kɔmœ̃"},   // 5: spelled double consonant keeps ɔ
        {"pɔʁte", "porter", "pɔʁte"}, // 5: closed syllable
        {"samədi", "samedi", "samdi"}, // 6
        {"ɲ", "", "ɲ"},               // 7
        {"aɲ", "", "anj"},
        {"ɲa", "", "nja"},
        {"tʁija", "", "tʁia"},        // 8
        {"kot", "côte", "koːt"},      // 9
        {"flyt", "flûte", "flyːt"},
        {"pˈɔʁtə", "porte", "pˈɔʁtə"}, // marks stay and count for nothing
    };
    for (const auto& r : rows) EXPECT_EQ(FrenchPhonology::mapToEspeak(r.ipa, r.word), r.expected) << r.ipa << " " << r.word;
}

TEST(FrenchPhonology, AllMatchesReturnsGroupOne) {
    // The results leave out the "e" that the pattern also needs, and come in text order.
    EXPECT_EQ(FrenchPhonology::allMatches("dessert et belle", "e(ll|ss|tt|nn|mm|rr)"),
              (std::vector<std::string>{"ss", "ll"}));
    // The unclosed group makes the pattern invalid; that gives an empty list instead of an error.
    EXPECT_TRUE(FrenchPhonology::allMatches("abc", "(").empty());
    EXPECT_TRUE(FrenchPhonology::allMatches("abc", "x|(a)").size() == 1);
}

TEST(FrenchPhonology, LookupAndWordPhonemes) {
    // "est" has a lexicon entry and is in the third set, yet the fixed form "ɛ" goes before both.
    // For "héros" the set raises the h flag.
    const RaveziVudLexicon lexicon({{"est", "ˈɛst"}, {"héros", "eʁˈo"}}, {{"Paris", "paʁˈi"}}, {"est", "héros"});
    EXPECT_EQ(FrenchPhonology::lookup("est", lexicon), Pronunciation::fromIpa("ɛ"));
    EXPECT_EQ(FrenchPhonology::lookup("héros", lexicon), Pronunciation::fromLexicon("eʁˈo", true));
    EXPECT_EQ(FrenchPhonology::lookup("Paris", lexicon), Pronunciation::fromLexicon("paʁˈi", false));
    // The second table is matched with its capital, so "paris" finds nothing.
    EXPECT_FALSE(FrenchPhonology::lookup("paris", lexicon).has_value());

    FakeLexicon fake = frenchWords();
    const auto r = FrenchPhonology::wordPhonemes("aujourd'hui", Stress::primary, fake.lookup());
    EXPECT_EQ(r.phonemes, "oʒuʁdɥˈi");
    EXPECT_FALSE(r.hAspire);
    // The whole form is asked first and its parts only after that fails. The parts are then joined
    // with the stress on the last one alone.
    EXPECT_EQ(fake.asked, (std::vector<std::string>{"aujourd'hui", "aujourd", "hui"}));
    const auto none = FrenchPhonology::wordPhonemes("inconnu", Stress::primary, fake.lookup());
    EXPECT_EQ(none.phonemes, "");
    EXPECT_FALSE(none.hAspire);
    fake.forms["jean"] = "ʒˈɑ̃";
    // The stored form already carries a primary mark. It is replaced by the requested one, not
    // joined by a second.
    EXPECT_EQ(FrenchPhonology::wordPhonemes("jean", Stress::secondary, fake.lookup()).phonemes, "ʒˌɑ̃");
    EXPECT_EQ(FrenchPhonology::wordPhonemes("jean", Stress::primary, fake.lookup()).phonemes, "ʒˈɑ̃");
    const FrenchPhonology::Lookup ipa = [](const std::string&) { return Pronunciation::fromIpa("ʼaʁ"); };
    const auto h = FrenchPhonology::wordPhonemes("hareng", Stress::primary, ipa);
    // The leading ʼ is a sign of the aspirated h and not a sound: it sets the flag and leaves the
    // phonemes.
    EXPECT_EQ(h.phonemes, "ˈaʁ");
    EXPECT_TRUE(h.hAspire);
}

TEST(FrenchPhonology, AcronymsAndSpelling) {
    for (const char* word : {"TGV", "PDF", "B"}) EXPECT_TRUE(FrenchPhonology::isSpelledAcronym(word)) << word;
    // A vowel letter rules a word out, and Y counts as one. "BCDFGH" has consonants only but is
    // too long, and lower case is not taken as an acronym.
    for (const char* word : {"ONU", "A", "Y", "Paris", "BCDFGH", "É", "tgv"})
        EXPECT_FALSE(FrenchPhonology::isSpelledAcronym(word)) << word;
    // All letter names get a secondary mark except the last, which gets the primary. Case does not
    // matter here, as the caller decides what is spelled.
    EXPECT_EQ(FrenchPhonology::spell("sncf"), "ˌɛsˌɛnsˌeˈɛf");
    EXPECT_EQ(FrenchPhonology::spell("éà'"), "");
}

TEST(FrenchPhonology, Liaison) {
    // Each row is word, phonemes and the form before a vowel. "six" voices its own s to z, with
    // any stress mark left in place, while "les" gains a z. "trop" gains a p only if the sound is
    // not there yet. Empty phonemes stay empty, so an unpronounced word cannot leave a lone
    // consonant.
    const std::vector<std::array<const char*, 3>> rows = {
        {"six", "sis", "siz"},      {"six", "sˈis", "sˈiz"},    {"dix", "dis", "diz"},     {"neuf", "nœf", "nœv"},
        {"les", "le", "lez"},       {"amis", "ami", "ami"},     {"vous", "vu", "vuz"},     {"fils", "fis", "fis"},
        {"l'un", "œ̃", "œ̃n"},        {"un", "œ̃", "œ̃n"},          {"bien", "bjɛ̃", "bjɛ̃n"},    {"examen", "ɛɡzamɛn", "ɛɡzamɛn"},
        {"grand", "ɡʁɑ̃", "ɡʁɑ̃t"},    {"parlent", "paʁl", "paʁlt"}, {"avait", "avɛ", "avɛt"}, {"et", "e", "e"},
        {"trop", "tʁo", "tʁop"},    {"trop", "tʁop", "tʁop"},   {"", "le", "le"},          {"''", "le", "le"},
        {"les", "", ""},            {"le", "lə", "lə"},         {"une", "yn", "yn"},       {"chats", "ʃa", "ʃaz"},
        {"mes", "me", "mez"},       {"bus", "bys", "bys"}};
    for (const auto& [word, phonemes, expected] : rows)
        EXPECT_EQ(FrenchPhonology::applyLiaison(word, phonemes), expected) << word << " " << phonemes;
    EXPECT_FALSE(FrenchPhonology::startsWithVowel(""));
    EXPECT_FALSE(FrenchPhonology::startsWithVowel("ˈˌ"));
    EXPECT_FALSE(FrenchPhonology::startsWithVowel("le"));
    // Stress marks are skipped before the first sound is judged, and the glides j and w count as
    // vowels.
    for (const char* p : {"ˈami", "jɛʁ", "wazo", "ˌɑ̃"}) EXPECT_TRUE(FrenchPhonology::startsWithVowel(p)) << p;
}

TEST(FrenchPhonology, Tokenize) {
    using T = FrenchPhonology::Token;
    // The flags say whether the token is a word and whether a space came before it. Digits and the
    // underscore yield no token: "-" still has its space after the lost "12", and "y" has none.
    EXPECT_EQ(FrenchPhonology::tokenize("aujourd'hui, c'est-à-dire jusqu' 12 - x_y"),
              (std::vector<T>{{"aujourd'hui", true, false}, {",", false, false}, {"c'est-à-dire", true, true},
                              {"jusqu'", true, true}, {"-", false, true}, {"x", true, true}, {"y", true, false}}));
}

TEST(FrenchPhonology, Texts) {
    // In "Tout le monde" the words form one group: "le" loses its schwa and the last word takes
    // the stress. A comma splits the group, so "le" keeps its schwa and "les, amis" has no
    // liaison; the h flag of "héros" blocks it too. Words such as "que" and "parce" are not in the
    // fake lexicon, so their sounds come from the phonemiser itself.
    const std::vector<std::pair<const char*, const char*>> rows = {
        {"", ""},
        {"   ", ""},
        {"123", ""},
        {"Tout le monde", "tulmˈɔ̃d"},
        {"TOUT LE MONDE", "tulmˈɔ̃d"},
        {"tout, le monde", "tˈu, lə mˈɔ̃d"},
        {"est-ce que", "ɛs kə"},
        {"parce que", "paʁskˌə"},
        {"l'homme", "lˈɔm"},
        {"l' homme", "l ˈɔm"},
        {"jusqu' ici", "ʒysk isˈi"},
        {"puisqu'il", "pyiskˈil"},
        {"les amis", "lez amˈi"},
        {"les, amis", "lˈe, amˈi"},
        {"les héros", "le eʁˈo"},
        {"dis-le", "dˈilə"},
        {"donne-moi", "dˈɔnmwˌa"},
        {"va-t-il", "vˈatil"},
        {"mot , mot", "mˈo , mˈo"},
        {"mot,mot", "mˈo,mˈo"},
        {"(mot)", "(mˈo)"},
        {"«mot»", "“mˈo”"},
        {"TGV", "tˌeʒˌevˈe"},
        {"mot inconnu mot", "mˈo mˈo"},
        {"petit amis", "pətˈit amˈi"},
    };
    for (const auto& [text, expected] : rows) {
        // A new lexicon for each row keeps the recorded questions apart. The predicate answers
        // false, so no elided form counts as a single word.
        FakeLexicon fake = frenchWords();
        EXPECT_EQ(FrenchPhonology::phonemize(text, [](const std::string&) { return false; }, fake.lookup()), expected)
            << text;
    }
}

TEST(FrenchPhonology, ElidedFormsInTheLexiconStayWhole) {
    FakeLexicon fake = frenchWords();
    // The form exists only as a whole, and the predicate below is what keeps the text from being
    // split at the apostrophe before the lookup.
    fake.forms["l'on"] = "lɔ̃";
    const auto out = FrenchPhonology::phonemize(
        "l'on", [](const std::string& form) { return form == "l'on"; }, fake.lookup());
    EXPECT_EQ(out, "lˈɔ̃");
}
