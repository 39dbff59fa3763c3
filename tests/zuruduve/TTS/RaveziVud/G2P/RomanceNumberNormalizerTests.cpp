// Numbers of Spanish and French text written out in words.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zuruduve/TTS/RaveziVud/G2P/RomanceNumberNormalizer.hpp"

using zuruduve::RomanceNumberNormalizer;
using Language = RomanceNumberNormalizer::Language;

namespace {

// Both members point at string literals, so a table can be copied around freely and no text has to
// be kept alive for it.
struct Case {
    const char* input;
    const char* expected;
};

// Runs one table through normalize for a single language. A row that fails does not stop the loop,
// because EXPECT_EQ lets the test go on, so one run shows the full set of broken rows.
void expectAll(Language language, const std::vector<Case>& cases) {
    // The input is streamed into the message because a mismatch by itself shows only the two word
    // strings, not the row they came from.
    for (const auto& c : cases) EXPECT_EQ(RomanceNumberNormalizer::normalize(c.input, language), c.expected) << c.input;
}

}  // namespace

// The digits after a dot decide its meaning: 3.141 has a group of three and is read as thousands,
// while 3.14 is read as a decimal. A space does not group digits in Spanish, so "1 000" is two
// numbers, and a percent sign is spoken only when it touches the number. Twelve digits are still
// read as one number; thirteen are spelled out.
TEST(RomanceNumberNormalizer, Spanish) {
    expectAll(Language::spanish,
              {{"1.000", "mil"},
               {"2.500.000", "dos millones quinientos mil"},
               {"1.500.000", "un millón quinientos mil"},
               {"1000000000", "mil millones"},
               {"21000", "veintiún mil"},
               {"100", "cien"},
               {"101", "ciento un"},
               {"0", "cero"},
               {"31", "treinta y un"},
               {"115", "ciento quince"},
               {"999", "novecientos noventa y nueve"},
               {"12,5%", "doce coma cinco por ciento"},
               {"0,05", "cero coma cero cinco"},
               {"3,00", "tres coma cero cero"},
               {"3,50", "tres coma cincuenta"},
               {"3.141", "tres mil ciento cuarenta y un"},
               {"3.14", "tres coma catorce"},
               {"1 000", "un cero"},
               {"5 %", "cinco %"},
               {"-5", "-cinco"},
               {"007", "siete"},
               {"10h", "diezh"},
               {"999999999999", "novecientos noventa y nueve mil novecientos noventa y nueve millones novecientos "
                                "noventa y nueve mil novecientos noventa y nueve"},
               // Too large, or not ASCII digits: read digit by digit, never lost.
               {"1000000000000", "un cero cero cero cero cero cero cero cero cero cero cero cero"},
               {"1.000.000.000.000", "un . cero cero cero . cero cero cero . cero cero cero . cero cero cero"},
               {"\uFF11\uFF12%", "un dos %"},
               {"Tengo 21 gatos y 3 perros.", "Tengo veintiún gatos y tres perros."},
               {"", ""},
               {"sin cifras", "sin cifras"}});
}

// Zeros that lead the decimals are spoken one by one, and the rest is normally read as one number.
// That rest does not fit here: the largest int64 is 9223372036854775807, so nineteen nines are
// already too many.
TEST(RomanceNumberNormalizer, DecimalsBeyondInt64AreReadDigitByDigit) {
    std::string words;
    // Each word brings its own leading space, so the run can be appended directly to the last
    // "cero".
    for (int i = 0; i < 20; ++i) words += " nueve";
    EXPECT_EQ(RomanceNumberNormalizer::normalize("0,00" + std::string(20, '9'), Language::spanish),
              "cero coma cero cero" + words);
    // Nineteen nines is the shortest run of nines beyond int64. The percent sign must still be
    // spoken after the digit-by-digit reading.
    EXPECT_EQ(RomanceNumberNormalizer::normalize("1,0" + std::string(19, '9') + "%", Language::french),
              "un virgule zéro " + std::string("neuf neuf neuf neuf neuf neuf neuf neuf neuf neuf neuf neuf neuf neuf neuf "
                                              "neuf neuf neuf neuf pour cent"));
}

// Unlike in Spanish, spaces group digits here, both the narrow no-break space U+202F and the one
// in "20 100", and a percent sign may stand apart from its number. The rows also fix where "et"
// appears: in 21, 71 and 1001, but not in 81, 91 or 2001.
TEST(RomanceNumberNormalizer, French) {
    expectAll(Language::french,
              {{"1\u202F234\u202F567,89\u202F%", "un million deux cent trente-quatre mille cinq cent soixante-sept "
                                                  "virgule quatre-vingt-neuf pour cent"},
               {"71", "soixante et onze"},
               {"80", "quatre-vingts"},
               {"81", "quatre-vingt-un"},
               {"91", "quatre-vingt-onze"},
               {"21", "vingt et un"},
               {"22", "vingt-deux"},
               {"70", "soixante-dix"},
               {"79", "soixante-dix-neuf"},
               {"200", "deux cents"},
               {"201", "deux cent un"},
               {"200000", "deux cents mille"},
               {"1001", "mille et un"},
               {"2001", "deux mille un"},
               {"2000000000", "deux milliards"},
               {"1500000000", "un milliard cinq cents millions"},
               {"20 100", "vingt mille cent"},
               {"5 %", "cinq pour cent"},
               {"3,05", "trois virgule zéro cinq"},
               {"1000000000000", "un zéro zéro zéro zéro zéro zéro zéro zéro zéro zéro zéro zéro"},
               {"J'ai 3 chats.", "J'ai trois chats."},
               {"", ""}});
}
