/*
 * Tests the pronunciation data that LuxTTS reads, in two groups. The first runs the luxtts-data
 * converter as a separate process on small made-up inputs, then inflates and compares the lexicon
 * and auxiliary JSON it writes, its check mode and its refusals. The second reads the bundled
 * copies of the same two files and checks their shape, a few known words, and that their
 * pronunciations stay within the tokenizer's alphabet. The fixture strings at the top feed the
 * converter tests, so changing an entry there also changes the exact rows and tables expected
 * below.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "platform/system/Unicode.hpp"
#include "tests/support/LuxTtsPhonemeTokens.hpp"
#include "tests/support/Subprocess.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/Shared/ResourceBundle.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsG2p.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsTokenizer.hpp"

using nlohmann::json;
namespace unicode = platform::system::unicode;

namespace {

// A missing resource comes back as an empty string, so callers must assert that the text is not
// empty before they trust checks that loop over it.
std::string pronDataResource(const char* name, const char* extension) {
    const auto bytes = zuruduve::ResourceBundle::library().data(name, extension);
    if (!bytes) return {};
    return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

// The bundled lexicon, inflated once for the tests of this file.
const std::string& pronDataBundledLexicon() {
    // The static initialiser runs on first use and later calls return the same string. An empty
    // resource skips inflateLexicon, so a missing bundle shows up as empty text in the test's own
    // assertion.
    static const std::string text = [] {
        const std::string deflated = pronDataResource("luxtts_en_us_lexicon.tsv", "zz");
        return deflated.empty() ? std::string() : zuruduve::LuxTtsG2p::inflateLexicon(deflated);
    }();
    return text;
}

// Splits text into lines and lines into tab-separated fields. Empty fields are kept because the
// column position carries meaning: "the\tðə\t\t\tðiː" gives five fields, the third and fourth
// empty. A final newline adds no extra row, while a blank line gives a row with one empty field.
std::vector<std::vector<std::string>> pronDataRows(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A last line without a newline still counts as a row that ends at the end of the text.
        if (end == std::string::npos) end = text.size();
        std::vector<std::string> fields;
        std::size_t f = start;
        while (true) {
            const std::size_t tab = text.find('\t', f);
            // The search for a tab runs over the whole text, so a hit beyond end belongs to a
            // later line and means that the current field is the last one of this row.
            if (tab == std::string::npos || tab > end) {
                fields.push_back(text.substr(f, end - f));
                break;
            }
            fields.push_back(text.substr(f, tab - f));
            f = tab + 1;
        }
        rows.push_back(std::move(fields));
        start = end + 1;
    }
    return rows;
}

// --- the converter ---------------------------------------------------------

// The converter as a shell command (under the emulator in a cross build).
std::string pronDataTool() {
    return testsupport::builtProgramShellCommand(std::string(ZURUDUVE_BINARY_DIR) + "/scripts/luxtts-data/luxtts-data");
}

// The outcome of one converter run. Both strings stay empty unless status is 0.
struct PronDataToolRun {
    int status = -1;
    std::string lexicon;  // decompressed
    std::string aux;
};

// Writes both inputs to a fresh directory, runs the converter with that directory as its output,
// and returns the results as strings so that callers need no paths. The single quotes keep paths
// with spaces whole in the shell, and the tool's messages are discarded, which leaves the exit
// status as the only sign of failure.
PronDataToolRun pronDataRunTool(const std::string& source, const std::string& supplement) {
    testsupport::TempDirectory dir("luxtts-data-test");
    testsupport::writeFile(dir / "source.out", source);
    testsupport::writeFile(dir / "supplement.json", supplement);
    const std::string tool = pronDataTool();
    const std::string command = tool + " --source '" + (dir / "source.out").string() + "' --supplement '" +
                                (dir / "supplement.json").string() + "' --out-dir '" + dir.path().string() +
                                "' >/dev/null 2>&1";
    PronDataToolRun run;
    run.status = std::system(command.c_str());
    // After a failure the output files may not exist, so they are not read.
    if (run.status != 0) return run;
    run.lexicon = zuruduve::LuxTtsG2p::inflateLexicon(testsupport::readFile(dir / "luxtts_en_us_lexicon.tsv.zz"));
    run.aux = testsupport::readFile(dir / "luxtts_en_us_g2p_aux.json");
    return run;
}

// Spelling entries for b to z, shared by the full source and the refusal cases. The letter a is
// left out because each user adds its own entry for it. The z entry has stress 0 on purpose: its
// lexicon row stays "ziː", while the letters table must still give the stressed "zˈiː".
const char* const kPronDataLetters = R"(("b" nil (((b iy) 1)))
("c" nil (((s iy) 1)))
("d" nil (((d iy) 1)))
("e" nil (((iy) 1)))
("f" nil (((eh f) 1)))
("g" nil (((jh iy) 1)))
("h" nil (((ey ch) 1)))
("i" nil (((ay) 1)))
("j" nil (((jh ey) 1)))
("k" nil (((k ey) 1)))
("l" nil (((eh l) 1)))
("m" nil (((eh m) 1)))
("n" nil (((eh n) 1)))
("o" nil (((ow) 1)))
("p" nil (((p iy) 1)))
("q" nil (((k y uw) 1)))
("r" nil (((aa r) 1)))
("s" nil (((eh s) 1)))
("t" nil (((t iy) 1)))
("u" nil (((y uw) 1)))
("v" nil (((v iy) 1)))
("w" nil (((d ah) 1) ((b ax) 0) ((l y uw) 0)))
("x" nil (((eh k s) 1)))
("y" nil (((w ay) 1)))
("z" nil (((z iy) 0)))
)";

// Each group of entries exercises one conversion rule. The entries for lead, live and present
// differ by part of speech and yield homographs, while same has equal readings and yields none. In
// yoyo and aardvark a second stressed syllable turns into secondary stress. In church the stressed
// er becomes ɜː, and in other the unstressed one becomes ɚ. Agha checks that capitals sort before
// lower case.
const std::string kPronDataSource = std::string(R"(MNCL
("a" dt (((ax) 0)))
("a" n (((ey) 1)))
("aardvark" nil (((aa r d) 1) ((v aa r k) 1)))
("abandon" nil (((ax) 0) ((b ae n) 1) ((d ax n) 0)))
("Agha" n (((aa) 1) ((g ax) 0)))
("other" nil (((ah) 1) ((dh er) 0)))
("present" n (((p r eh) 1) ((z ax n t) 0)))
("present" v (((p r iy) 0) ((z eh n t) 1)))
("lead" n (((l eh d) 1)))
("lead" v (((l iy d) 1)))
("lead" v_p (((l eh d) 1)))
("live" j (((l ay v) 1)))
("live" v (((l ih v) 1)))
("same" n (((s ey m) 1)))
("same" v (((s ey m) 1)))
("thing" nil (((th ih ng) 1)))
("church" nil (((ch er ch) 1)))
("measure" nil (((m eh) 1) ((zh er) 0)))
("yoyo" nil (((y ow) 1) ((y ow) 1)))
("hush" nil (((hh ah sh) 1)))
("the" nil (((dh ax) 0)))
)") + kPronDataLetters;

// Hand-written additions that are merged over the source. Here the entry for "the" gains a vowel
// form, "don't" is a new word, and the null under homographs removes "a", which the source would
// otherwise give two readings. The override for x changes the letters table only; its lexicon row
// remains "ˈɛks".
const char* const kPronDataSupplement = R"({
  "comment": "ignored",
  "lexicon": {"the": {"mid": "ðə", "vowel": "ðiː"}, "don't": {"mid": "dˈoʊnt"}},
  "homographs": {"read": {"past": "ɹˈɛd"}, "lead": {"past": "lˈɛd"}, "a": null},
  "phrases": {"of course": {"mid": "əv kˈɔːɹs", "flags": ["$atend"]}},
  "flag_sets": {"verbf": ["to"], "pause": ["and"]},
  "letters": {"x": "ˈɛksə"}
})";

// Pins the whole output, so a change in phone mapping, stress placement, row order or column
// layout shows here. The stress mark goes directly before the vowel and not before the syllable:
// (b ae n) with stress 1 becomes "bˈæn". For present the verb reading goes to the homographs, and
// the noun reading is also the plain lexicon row.
TEST(LuxTtsPronunciationDataToolTest, ConvertsSourceLinesIntoExactRowsAndTables) {
    const PronDataToolRun run = pronDataRunTool(kPronDataSource, kPronDataSupplement);
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.lexicon,
              "Agha\tˈɑːɡə\n"
              "a\tə\n"
              "aardvark\tˈɑːɹdvˌɑːɹk\n"
              "abandon\təbˈændən\n"
              "b\tbˈiː\n"
              "c\tsˈiː\n"
              "church\ttʃˈɜːtʃ\n"
              "d\tdˈiː\n"
              "don't\tdˈoʊnt\n"
              "e\tˈiː\n"
              "f\tˈɛf\n"
              "g\tdʒˈiː\n"
              "h\tˈeɪtʃ\n"
              "hush\thˈʌʃ\n"
              "i\tˈaɪ\n"
              "j\tdʒˈeɪ\n"
              "k\tkˈeɪ\n"
              "l\tˈɛl\n"
              "lead\tlˈɛd\n"
              "live\tlˈaɪv\n"
              "m\tˈɛm\n"
              "measure\tmˈɛʒɚ\n"
              "n\tˈɛn\n"
              "o\tˈoʊ\n"
              "other\tˈʌðɚ\n"
              "p\tpˈiː\n"
              "present\tpɹˈɛzənt\n"
              "q\tkjˈuː\n"
              "r\tˈɑːɹ\n"
              "s\tˈɛs\n"
              "same\tsˈeɪm\n"
              "t\ttˈiː\n"
              "the\tðə\t\t\tðiː\n"
              "thing\tθˈɪŋ\n"
              "u\tjˈuː\n"
              "v\tvˈiː\n"
              "w\tdˈʌbəljuː\n"
              "x\tˈɛks\n"
              "y\twˈaɪ\n"
              "yoyo\tjˈoʊjˌoʊ\n"
              "z\tziː\n");
    // In nlohmann json a braced list of pairs that each start with a string becomes an object,
    // while {"to"} becomes an array of one element. Comparing parsed values leaves key order and
    // spacing out of this check.
    const json expected = {
        {"flag_sets", {{"verbf", {"to"}}, {"pause", {"and"}}}},
        {"homographs",
         {{"lead", {{"noun", "lˈɛd"}, {"verb", "lˈiːd"}, {"past", "lˈɛd"}}},
          {"live", {{"verb", "lˈɪv"}}},
          {"present", {{"noun", "pɹˈɛzənt"}, {"verb", "pɹiːzˈɛnt"}}},
          {"read", {{"past", "ɹˈɛd"}}}}},
        {"letters",
         {{"a", "ˈeɪ"},  {"b", "bˈiː"}, {"c", "sˈiː"}, {"d", "dˈiː"}, {"e", "ˈiː"},  {"f", "ˈɛf"},
          {"g", "dʒˈiː"}, {"h", "ˈeɪtʃ"}, {"i", "ˈaɪ"}, {"j", "dʒˈeɪ"}, {"k", "kˈeɪ"}, {"l", "ˈɛl"},
          {"m", "ˈɛm"},  {"n", "ˈɛn"},  {"o", "ˈoʊ"},  {"p", "pˈiː"},  {"q", "kjˈuː"}, {"r", "ˈɑːɹ"},
          {"s", "ˈɛs"},  {"t", "tˈiː"},  {"u", "jˈuː"}, {"v", "vˈiː"},  {"w", "dˈʌbəljuː"}, {"x", "ˈɛksə"},
          {"y", "wˈaɪ"}, {"z", "zˈiː"}}},
        {"phrases", {{"of course", {{"mid", "əv kˈɔːɹs"}, {"flags", {"$atend"}}}}}},
    };
    EXPECT_EQ(json::parse(run.aux), expected);
    EXPECT_EQ(run.aux.back(), '\n');

    // A second run on the same input must give the same text, since check mode depends on output
    // that can be reproduced.
    const PronDataToolRun again = pronDataRunTool(kPronDataSource, kPronDataSupplement);
    ASSERT_EQ(again.status, 0);
    EXPECT_EQ(again.lexicon, run.lexicon);
    EXPECT_EQ(again.aux, run.aux);
}

// Inputs and outputs share one directory. The plain run has to come first, because it creates the
// files that --check then compares.
TEST(LuxTtsPronunciationDataToolTest, CheckModeComparesTheCommittedFilesAndWritesNothing) {
    testsupport::TempDirectory dir("luxtts-data-check");
    testsupport::writeFile(dir / "source.out", kPronDataSource);
    testsupport::writeFile(dir / "supplement.json", kPronDataSupplement);
    const std::string tool = pronDataTool();
    const auto run = [&](const std::string& extra) {
        const std::string command = tool + " --source '" + (dir / "source.out").string() +
                                    "' --supplement '" + (dir / "supplement.json").string() + "' --out-dir '" +
                                    dir.path().string() + "' " + extra + " >/dev/null 2>&1";
        return std::system(command.c_str());
    };
    ASSERT_EQ(run(""), 0);
    const std::string lexicon = testsupport::readFile(dir / "luxtts_en_us_lexicon.tsv.zz");
    const std::string aux = testsupport::readFile(dir / "luxtts_en_us_g2p_aux.json");
    EXPECT_EQ(run("--check"), 0);

    // One extra space leaves the JSON value unchanged, so the failure shows that the comparison is
    // on the file's text and not on parsed content.
    testsupport::writeFile(dir / "luxtts_en_us_g2p_aux.json", aux + " ");
    EXPECT_NE(run("--check"), 0);
    // The altered file must still be there, which shows that check mode reports a difference and
    // does not repair it.
    EXPECT_EQ(testsupport::readFile(dir / "luxtts_en_us_g2p_aux.json"), aux + " ");
    // The auxiliary file is restored first so that the next failure can only come from the
    // shortened lexicon.
    testsupport::writeFile(dir / "luxtts_en_us_g2p_aux.json", aux);
    testsupport::writeFile(dir / "luxtts_en_us_lexicon.tsv.zz", lexicon.substr(0, lexicon.size() / 2));
    EXPECT_NE(run("--check"), 0);
    testsupport::writeFile(dir / "luxtts_en_us_lexicon.tsv.zz", lexicon);
    EXPECT_EQ(run("--check"), 0);
}

// Each case adds one defect to an otherwise valid pair of inputs and expects a nonzero exit
// status.
TEST(LuxTtsPronunciationDataToolTest, RefusesWhatItCannotConvert) {
    // The smallest source that converts: the header line and all 26 letters. Cases that append a
    // bad entry build on it.
    const std::string letters = std::string("MNCL\n(\"a\" nil (((ey) 1)))\n") + kPronDataLetters;
    const auto supplementWith = [](const std::string& lexicon, const std::string& phrases) {
        return R"({"lexicon": )" + lexicon + R"(, "homographs": {}, "phrases": )" + phrases +
               R"(, "flag_sets": {}, "letters": {}})";
    };
    const std::string okSupplement = supplementWith("{}", "{}");
    struct Case {
        const char* what;
        std::string source;
        std::string supplement;
    };
    // Some defects are easy to miss when reading. The unbalanced line lacks one closing bracket,
    // the case without a header passes the letter entries alone, and the last one omits flag_sets,
    // which is required even when it would be empty.
    const Case cases[] = {
        {"unknown phone", letters + "(\"qq\" nil (((q uh) 1)))\n", okSupplement},
        {"stress 2", letters + "(\"qq\" nil (((k uh) 2)))\n", okSupplement},
        {"no header", std::string(kPronDataLetters), okSupplement},
        {"unbalanced line", letters + "(\"qq\" nil (((k uh) 1))\n", okSupplement},
        {"a letter missing", "MNCL\n(\"a\" nil (((ey) 1)))\n", okSupplement},
        {"symbol outside the alphabet", letters, supplementWith(R"({"qq": {"mid": "kʷʊ"}})", "{}")},
        {"row without mid", letters, supplementWith(R"({"qq": {"final": "kʊ"}})", "{}")},
        {"phrase key in capitals", letters, supplementWith("{}", R"({"Of course": {"mid": "ə"}})")},
        {"no flag_sets", letters, R"({"lexicon": {}, "homographs": {}, "phrases": {}, "letters": {}})"},
    };
    for (const Case& c : cases) EXPECT_NE(pronDataRunTool(c.source, c.supplement).status, 0) << c.what;
    // The defect-free pair must succeed. Without this check, a converter that could not start at
    // all would satisfy every case above.
    EXPECT_EQ(pronDataRunTool(letters, okSupplement).status, 0);
}

// --- the bundled data ------------------------------------------------------

TEST(LuxTtsPronunciationDataBundleTest, LexiconRowsAreSortedWellFormedAndCountedInTheSourceRecord) {
    const std::string& text = pronDataBundledLexicon();
    ASSERT_FALSE(text.empty());
    ASSERT_TRUE(unicode::isValidUtf8(text));
    // Text equal to its own NFC form is already normalised, so a word or pronunciation has one
    // spelling in bytes.
    EXPECT_EQ(unicode::nfc(text), text);
    EXPECT_EQ(text.find('\r'), std::string::npos);
    ASSERT_EQ(text.back(), '\n');

    const auto rows = pronDataRows(text);
    const std::string record = testsupport::readFile(std::string(ZURUDUVE_SOURCE_DIR) +
                                                     "/zuruduve/TTS/LuxTts/Resources/luxtts_en_us_lexicon.SOURCE");
    // The newlines on both sides force a match on the whole line, so a count of 1250 in the record
    // is not accepted for 125 rows.
    EXPECT_NE(record.find("\nrows: " + std::to_string(rows.size()) + "\n"), std::string::npos) << record;
    EXPECT_NE(record.find("9c4ca30881e987998abd51bed538e08d960aa08e8f003461c8c246da97235bbb"), std::string::npos);
    EXPECT_GT(rows.size(), 100000u);

    std::map<std::string, std::vector<std::string>> byWord;
    std::string previous;
    for (const auto& fields : rows) {
        ASSERT_GE(fields.size(), 2u);
        // A row holds the word, its main pronunciation and at most six further variants.
        ASSERT_LE(fields.size(), 8u);
        EXPECT_FALSE(fields.back().empty()) << fields[0];  // no trailing empty variants
        // The strict comparison rejects duplicates as well as wrong order. It works on bytes,
        // which puts capitals before lower case, and the empty starting value also rejects an
        // empty first word.
        EXPECT_LT(previous, fields[0]);
        previous = fields[0];
        byWord[fields[0]] = fields;
    }
    EXPECT_EQ(byWord["abandon"], (std::vector<std::string>{"abandon", "əbˈændən"}));
    EXPECT_EQ(byWord["aardvark"], (std::vector<std::string>{"aardvark", "ˈɑːɹdvˌɑːɹk"}));
    // Only the main pronunciation is compared here, so variants in later columns may change
    // freely. A missing word would give an empty row, and at(1) would then throw and fail the
    // test.
    EXPECT_EQ(byWord["the"].at(1), "ðə");
    EXPECT_EQ(byWord["present"].at(1), "pɹˈɛzənt");
    EXPECT_EQ(byWord["don't"].at(1), "dˈoʊnt");
}

TEST(LuxTtsPronunciationDataBundleTest, AuxTablesHaveTheirShapesLettersAndHomographs) {
    const std::string text = pronDataResource("luxtts_en_us_g2p_aux", "json");
    ASSERT_FALSE(text.empty());
    const json aux = json::parse(text);
    ASSERT_TRUE(aux.is_object());
    // These at() calls throw on a missing table. They come before the uses of operator[] below,
    // which on a const json object requires the key to exist.
    ASSERT_TRUE(aux.at("phrases").is_object());
    ASSERT_TRUE(aux.at("homographs").is_object());
    ASSERT_TRUE(aux.at("flag_sets").is_object());
    ASSERT_TRUE(aux.at("letters").is_object());
    for (const auto& [word, contexts] : aux["homographs"].items()) {
        ASSERT_TRUE(contexts.is_object()) << word;
        for (const auto& [key, pron] : contexts.items()) EXPECT_TRUE(pron.is_string()) << word;
    }
    for (const auto& [name, words] : aux["flag_sets"].items()) {
        ASSERT_TRUE(words.is_array()) << name;
        for (const auto& w : words) EXPECT_TRUE(w.is_string()) << name;
    }
    for (const auto& [phrase, entry] : aux["phrases"].items()) {
        ASSERT_TRUE(entry.is_object()) << phrase;
        // Phrase keys must be lower case with single spaces between words. The converter enforces
        // the case rule too, by refusing "Of course".
        EXPECT_EQ(unicode::toLower(phrase), phrase);
        EXPECT_EQ(phrase.find("  "), std::string::npos);
    }
    for (const char* set : {"verbf", "verbsf", "nounf", "pastf", "verbextend", "pause", "brk", "allcaps", "abbrev"})
        EXPECT_TRUE(aux["flag_sets"].contains(set)) << set;

    const json& letters = aux["letters"];
    EXPECT_EQ(letters.size(), 26u);
    for (char c = 'a'; c <= 'z'; ++c) {
        // A missing letter falls back to an empty name, which then fails the stress count with the
        // letter in the message.
        const std::string name = letters.value(std::string(1, c), "");
        const auto marks = unicode::scalars(name);
        // Stress marks take two bytes in UTF-8, so they are counted as scalars. Each letter name
        // carries exactly one primary mark (U+02C8) and no secondary mark (U+02CC).
        EXPECT_EQ(std::count(marks.begin(), marks.end(), U'\u02C8'), 1) << c;
        EXPECT_EQ(std::count(marks.begin(), marks.end(), U'\u02CC'), 0) << c;
    }
    EXPECT_EQ(letters["a"], "ˈeɪ");
    EXPECT_EQ(aux["homographs"]["present"]["noun"], "pɹˈɛzənt");
    EXPECT_EQ(aux["homographs"]["present"]["verb"], "pɹiːzˈɛnt");
    EXPECT_FALSE(aux["homographs"].contains("a"));
}

// Looks up every scalar of every pronunciation in the tokenizer's table, one at a time, so "iː"
// counts as two tokens. This covers lexicon variants, homographs, phrases and letter names.
TEST(LuxTtsPronunciationDataBundleTest, EveryPronunciationUsesOnlyTokensOfTheTable) {
    const zuruduve::LuxTtsTokenizer tokenizer =
        zuruduve::LuxTtsTokenizer::parse(testsupport::luxTtsPhonemeTokensTxt());
    // Collecting into a set lists each unknown token once, however many rows contain it.
    std::set<std::string> outside;
    const auto check = [&](const std::string& pron) {
        for (char32_t c : unicode::scalars(pron)) {
            const std::string token = unicode::fromScalar(c);
            if (!tokenizer.tokenToId().count(token)) outside.insert(token);
        }
    };
    for (const auto& fields : pronDataRows(pronDataBundledLexicon()))
        for (std::size_t f = 1; f < fields.size(); ++f) check(fields[f]);
    const json aux = json::parse(pronDataResource("luxtts_en_us_g2p_aux", "json"));
    for (const auto& [word, contexts] : aux["homographs"].items())
        for (const auto& [key, pron] : contexts.items()) check(pron.get<std::string>());
    for (const auto& [phrase, entry] : aux["phrases"].items())
        for (const auto& [member, value] : entry.items())
            if (value.is_string()) check(value.get<std::string>());
    for (const auto& [letter, name] : aux["letters"].items()) check(name.get<std::string>());
    // The message lambda runs only if the expectation fails.
    EXPECT_TRUE(outside.empty()) << [&] {
        std::string s;
        for (const auto& t : outside) s += t + " ";
        return s;
    }();
}

}  // namespace
