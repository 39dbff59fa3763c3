// The Spanish front end: letters to segments and syllables, word stress,
// and whole sentences with allophones, acronyms, punctuation and the lexicon.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zuruduve/TTS/RaveziVud/G2P/Spanish/SpanishG2P.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudLexicon.hpp"
#include "platform/system/Unicode.hpp"

using zuruduve::RaveziVudLexicon;
using zuruduve::SpanishG2P;
using SpanishStress = SpanishG2P::Stress;

namespace {

// Follows the same first steps for each test word: fold the spelling, split it into code points,
// then segment. A word whose letters are all dropped by the folding, such as "λόγος", reaches
// segment as an empty string.
std::vector<SpanishG2P::Segment> segmentsOf(const std::string& word) {
    const auto s = platform::system::unicode::scalars(SpanishG2P::foldForeign(word));
    return SpanishG2P::segment(std::u32string(s.begin(), s.end()));
}

// Joins the phones with commas so that segment borders stay visible. A silent letter has an empty
// phone and shows up as two commas in a row, as the h of "ahora" does in "a,,o,ɾ,a".
std::string phones(const std::vector<SpanishG2P::Segment>& segs) {
    std::string out;
    for (const auto& s : segs) out += (out.empty() ? "" : ",") + s.phone;
    return out;
}

// Syllables written as their phones, separated by dots; "-" for none.
std::string syllables(const std::string& word) {
    // The syllables hold indices into this vector rather than phones, so it has to stay alive and
    // in the same order until the text is built.
    auto segs = segmentsOf(word);
    const auto syl = SpanishG2P::syllabify(segs);
    // No syllables come back for a word without a vowel, such as "sr", nor for one that folding
    // has emptied.
    if (!syl) return "-";
    std::string out;
    for (const auto& s : *syl) {
        if (!out.empty()) out += '.';
        // Onset, nucleus and coda are visited in spoken order. Silent segments add nothing to the
        // text, which is why "ahora" reads "a.o.ɾa" although its h is still a segment.
        for (const auto* part : {&s.onset, &s.nucleus, &s.coda})
            for (int i : *part) out += segs[static_cast<std::size_t>(i)].phone;
    }
    return out;
}

}  // namespace

// An accent that Spanish does not use is removed and its letter kept, while ü survives because it
// changes the sound after g. Letters with no Spanish base, such as ø, ß and Greek ones, vanish, so
// the result can be empty.
TEST(SpanishG2P, FoldsForeignLettersAndDropsTheRest) {
    EXPECT_EQ(SpanishG2P::foldForeign("voilà"), "voila");
    EXPECT_EQ(SpanishG2P::foldForeign("garçon"), "garcon");
    EXPECT_EQ(SpanishG2P::foldForeign("pingüino"), "pingüino");
    EXPECT_EQ(SpanishG2P::foldForeign("søß"), "s");
    EXPECT_EQ(SpanishG2P::foldForeign("λόγος"), "");
}

TEST(SpanishG2P, SegmentsAndSyllables) {
    EXPECT_EQ(phones(segmentsOf("guerra")), "ɡ,e,r,a");
    EXPECT_EQ(phones(segmentsOf("queso")), "k,e,s,o");
    EXPECT_EQ(phones(segmentsOf("pingüino")), "p,i,n,ɡ,u,i,n,o");
    EXPECT_EQ(phones(segmentsOf("camping")), "k,a,m,p,i,ŋ");
    EXPECT_EQ(phones(segmentsOf("ahora")), "a,,o,ɾ,a");
    const auto muy = segmentsOf("muy");
    EXPECT_EQ(phones(muy), "m,u,j");
    EXPECT_EQ(muy[1].kind, SpanishG2P::SegmentKind::vowel);
    // The accent is kept as a flag on the vowel, here the é at index 1, and does not change the
    // phone.
    EXPECT_TRUE(segmentsOf("méxico")[1].accented);
    // Several rows look alike but split differently: "bueno" keeps u and e together, while
    // "prueba" and "rueda" separate them. In "deshacer" the silent h keeps the s in the first
    // syllable instead of letting it open the next one.
    const std::vector<std::pair<const char*, const char*>> table = {
        {"hielo", "ie.lo"},   {"muy", "muj"},         {"hoy", "oi"},       {"méxico", "mek.si.ko"},
        {"atlas", "a.tlas"},  {"madrid", "ma.dɾid"},  {"camping", "kam.piŋ"}, {"pingüino", "pin.ɡui.no"},
        {"ahora", "a.o.ɾa"},  {"deshacer", "des.a.θeɾ"}, {"cliente", "kli.en.te"}, {"prueba", "pɾu.e.ba"},
        {"rueda", "ru.e.da"}, {"bueno", "bue.no"},    {"cuida", "kui.da"},  {"ciudad", "θiu.dad"},
        {"sr", "-"},          {"λόγος", "-"}};
    for (const auto& [word, expected] : table) EXPECT_EQ(syllables(word), expected) << word;
}

// Stress marks stand directly before the vowel, not before the syllable. "rápidamente" gets two of
// them, one for the stem and one for the ending, and "demente" is treated the same way because of
// its spelling, while "mente" alone has one. "sr" has no vowel to stress, so its consonants come
// out unmarked.
TEST(SpanishG2P, WordPhonemes) {
    const std::vector<std::pair<const char*, const char*>> table = {
        {"casa", "kˈasa"},         {"reloj", "relˈox"},       {"canción", "kanθjˈon"},
        {"Constantinopla", "kˌonstantinˈopla"}, {"hoy", "ˈoɪ"}, {"muy", "mˈuj"},
        {"ciudad", "θjudˈad"},     {"voilà", "boɪlˈa"},       {"sr", "sr"},
        {"demente", "dˈemˈente"},  {"mente", "mˈɛnte"},       {"rápidamente", "rˈapidamˈente"},
        {"bueno", "bwˈeno"},       {"tiempo", "tjˈempo"},     {"gente", "xˈɛnte"},
        {"tren", "tɾˈen"},         {"aire", "ˈIɾe"},          {"guerra", "ɡˈera"},
        {"pingüino", "pinɡwˈino"}, {"México", "mˈeksiko"},    {"λόγος", ""}};
    for (const auto& [word, expected] : table) EXPECT_EQ(SpanishG2P::phonemizeWord(word, SpanishStress::primary), expected) << word;
    EXPECT_EQ(SpanishG2P::phonemizeWord("para", SpanishStress::secondary), "pˌaɾa");
    EXPECT_EQ(SpanishG2P::phonemizeWord("de", SpanishStress::none), "de");
    EXPECT_EQ(SpanishG2P::phonemizeWord("demente", SpanishStress::none), "demente");  // no adverb rule, no open e
}

// An acronym here is a short run of capital consonants. A vowel, Y included, rules a word out, as
// do a lower-case letter and the six letters of "BCDFGH".
TEST(SpanishG2P, AcronymsAndSpelling) {
    EXPECT_TRUE(SpanishG2P::isAcronym("BBC"));
    EXPECT_TRUE(SpanishG2P::isAcronym("PP"));
    EXPECT_TRUE(SpanishG2P::isAcronym("S"));
    for (const char* word : {"ONU", "DNI", "EEUU", "A", "Y", "Bbc", "BCDFGH"}) EXPECT_FALSE(SpanishG2P::isAcronym(word)) << word;
    // The last letter name takes the primary stress and the earlier ones a secondary one.
    EXPECT_EQ(SpanishG2P::spell("BBC"), "bˌebˌeθˈe");
    EXPECT_EQ(SpanishG2P::spell("123"), "");
}

// The flag is true for words and false for punctuation. The digit and the underscore leave no
// token behind, whereas the hyphen becomes one of its own between "x" and "y".
TEST(SpanishG2P, TokenizeDropsDigitsAndSplitsAtHyphens) {
    using T = SpanishG2P::Token;
    EXPECT_EQ(SpanishG2P::tokenize("el 5_x-y, ¿sí?"),
              (std::vector<T>{{"el", true}, {"x", true}, {"-", false}, {"y", true}, {",", false}, {"¿", false},
                              {"sí", true}, {"?", false}}));
}

// The second argument is the sound before the word, or nullopt when there is none. After a vowel
// an initial b softens to β; after n it stays a stop. With the last argument true only the first
// phone may change, so "dˈedo" becomes "ðˈedo" and keeps its inner d.
TEST(SpanishG2P, Allophones) {
    EXPECT_EQ(SpanishG2P::applyAllophones("bˈoka", U'a', false), "βˈoka");
    EXPECT_EQ(SpanishG2P::applyAllophones("bˈeso", U'n', false), "bˈeso");
    EXPECT_EQ(SpanishG2P::applyAllophones("bˈeso", std::nullopt, false), "bˈeso");
    EXPECT_EQ(SpanishG2P::applyAllophones("obtˈeneɾ", std::nullopt, false), "obtˈeneɾ");
    EXPECT_EQ(SpanishG2P::applyAllophones("konbˈenio", std::nullopt, false), "kombˈenio");
    EXPECT_EQ(SpanishG2P::applyAllophones("inɡlˈes", std::nullopt, false), "iŋɡlˈes");
    EXPECT_EQ(SpanishG2P::applyAllophones("aptˈo", std::nullopt, false), "apːtˈo");
    EXPECT_EQ(SpanishG2P::applyAllophones("dˈedo", U'a', true), "ðˈedo");
}

// Rules reach across word borders: n turns into m before "beso", and the final d of "usted"
// softens before "es" but not at the end of "en Madrid". A word that yields no phones keeps its
// spaces, hence the two in "la  βˈoka", and the vowel before it still softens the b.
TEST(SpanishG2P, SentencesWithAnEmptyLexicon) {
    const std::vector<std::pair<const char*, const char*>> table = {
        {"Hola, ¿qué tal?", "ˈola, ¿kˈe tˈal?"},
        {"un beso", "ˈum bˈeso"},
        {"la boca", "la βˈoka"},
        {"el gato", "el ɣˈato"},
        {"en Madrid", "en maðɾˈid"},
        {"usted es", "ustˈeð ˈes"},
        {"pan y vino", "pˈan i βˈino"},
        {"¿Para qué?", "¿pˌaɾa kˈe?"},
        {"Voy con", "bˈoɪ kˈon"},
        {"BBC", "bˌeβˌeθˈe"},
        {"TV", "tˌeˈuβe"},
        {"S", "ˈese"},
        {"A", "ˈa"},
        {"el 5", "ˈel"},
        {"rock'n'roll", "rˈokk n rˈoʎ"},
        {"la λόγος boca", "la  βˈoka"},
        {"«Sí» - no", "“sˈi” - nˈo"},
        {"", ""},
        {"¡!", "¡!"}};
    for (const auto& [text, expected] : table)
        EXPECT_EQ(SpanishG2P::phonemize(text, RaveziVudLexicon::empty()), expected) << text;
}

TEST(SpanishG2P, LexiconEntriesKeepTheirFormButTheFirstPhone) {
    // The first map holds lower-case spellings and the second the capitalised one. "gómez" has a
    // different pronunciation in each, so the result tells which map answered.
    const RaveziVudLexicon lexicon({{"boda", "bˈoda"}, {"gómez", "xˈomes"}}, {{"Gómez", "ɡˈomeθ"}}, {});
    // Only the first phone meets its neighbour; the inner d stays a stop.
    EXPECT_EQ(SpanishG2P::phonemize("la boda", lexicon), "la βˈoda");
    // With no sound before it the entry keeps its initial stop, so the softening is applied at
    // lookup and is not part of the stored form.
    EXPECT_EQ(SpanishG2P::phonemize("boda", lexicon), "bˈoda");
    // A name stored with capitals is found under its written form first.
    EXPECT_EQ(SpanishG2P::phonemize("Habla Gómez", lexicon), "ˈaβla ɣˈomeθ");
    // A lower-case spelling does not match the capitalised entry and gets the pronunciation from
    // the first map.
    EXPECT_EQ(SpanishG2P::phonemize("habla gómez", lexicon), "ˈaβla xˈomes");
    // Function words are not looked up unless stressed.
    const RaveziVudLexicon de({{"de", "dˈe"}}, {}, {});
    // "de" is unstressed before another word, so the entry "dˈe" is passed over.
    EXPECT_EQ(SpanishG2P::phonemize("de casa", de), "de kˈasa");
    // At the end of the sentence "de" is stressed and therefore looked up, and its d then softens
    // after the a of "casa".
    EXPECT_EQ(SpanishG2P::phonemize("casa de", de), "kˈasa ðˈe");
}
