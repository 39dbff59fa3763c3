// Builds the LuxTTS pronunciation data from the Festival CMU lexicon
// (cmudict-0.4.out of Debian's festlex-cmu) and the hand-written
// supplement.json:
//
//   luxtts_en_us_lexicon.tsv.zz  rows "word<TAB>mid[<TAB>final<TAB>unstr<TAB>vowel<TAB>pause<TAB>start<TAB>rvar]",
//                                sorted by word, LF, one raw DEFLATE stream (level 9)
//   luxtts_en_us_g2p_aux.json    {"flag_sets", "homographs", "letters", "phrases"}
//   luxtts_en_us_lexicon.SOURCE  where the rows came from
//
// usage: luxtts-data --source FILE --supplement FILE --out-dir DIR
//                    [--package-version V --deb-sha256 H] [--check]
//
// With --check nothing is written: the decompressed lexicon, the JSON and the
// source record in DIR are compared with what would be written, and any
// difference fails.
//
// Every pronunciation is checked against the LuxTTS phoneme alphabet. Keys
// are ASCII and the alphabet holds no combining marks, so every text written
// is already in NFC.
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using nlohmann::json;

// Raised whenever the phone table or the rules below change.
constexpr int kMapVersion = 1;

// These are UTF-8 strings for building pronunciations; code that works on scalars writes the same
// marks as U+02C8 and U+02CC.
constexpr std::string_view kPrimary = "\u02C8";
constexpr std::string_view kSecondary = "\u02CC";

// Ties a source symbol to its IPA. Only a phone flagged as a vowel can receive a stress mark in
// ipaOf().
struct Phone {
    std::string_view arpabet;
    std::string_view ipa;
    std::string_view unstressedIpa;  // empty: same as `ipa`
    bool vowel;
};

// Just two phones change in an unstressed syllable: "ah" from ʌ to ə and "er" from ɜː to ɚ.
// Symbols match exactly, in lower case, and one that is absent here fails the run.
constexpr std::array<Phone, 40> kPhones = {{
    {"aa", "ɑː", "", true},  {"ae", "æ", "", true},   {"ah", "ʌ", "ə", true},  {"ao", "ɔː", "", true},
    {"aw", "aʊ", "", true},  {"ax", "ə", "", true},   {"ay", "aɪ", "", true},  {"eh", "ɛ", "", true},
    {"er", "ɜː", "ɚ", true}, {"ey", "eɪ", "", true},  {"ih", "ɪ", "", true},   {"iy", "iː", "", true},
    {"ow", "oʊ", "", true},  {"oy", "ɔɪ", "", true},  {"uh", "ʊ", "", true},   {"uw", "uː", "", true},
    {"b", "b", "", false},   {"ch", "tʃ", "", false}, {"d", "d", "", false},   {"dh", "ð", "", false},
    {"f", "f", "", false},   {"g", "ɡ", "", false},   {"hh", "h", "", false},  {"jh", "dʒ", "", false},
    {"k", "k", "", false},   {"l", "l", "", false},   {"m", "m", "", false},   {"n", "n", "", false},
    {"ng", "ŋ", "", false},  {"p", "p", "", false},   {"r", "ɹ", "", false},   {"s", "s", "", false},
    {"sh", "ʃ", "", false},  {"t", "t", "", false},   {"th", "θ", "", false},  {"v", "v", "", false},
    {"w", "w", "", false},   {"y", "j", "", false},   {"z", "z", "", false},   {"zh", "ʒ", "", false},
}};

// The phoneme symbols of the LuxTTS token table that pronunciations may use,
// with the stress marks and the blank between the words of a phrase.
const std::set<char32_t>& alphabet() {
    // Filled on the first call and reused afterwards. The range supplies the ASCII letters, the
    // string the other symbols and the blank.
    static const std::set<char32_t> symbols = [] {
        std::set<char32_t> s;
        for (char32_t c = U'a'; c <= U'z'; ++c) s.insert(c);
        for (char32_t c : std::u32string_view(U" æçðøŋœɐɑɒɔɕəɚɛɜɡɣɪɬɲɹɾʃʊʌʒʔˈˌːθᵻʉɨ")) s.insert(c);
        return s;
    }();
    return symbols;
}

// Failed checks leave through this exception, which main() prints before returning 1. Because it
// is marked noreturn, phoneOf() can end with it and needs no return value.
[[noreturn]] void fail(const std::string& message) { throw std::runtime_error(message); }

// UTF-8 to scalars; ill-formed text fails.
std::u32string scalarsOf(std::string_view text, std::string_view what) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto b = static_cast<unsigned char>(text[i]);
        // The top bits of the lead byte give the length: 0xCB starts with 110, so two bytes. A
        // stray continuation byte such as 0x88 fits no pattern, gets 0 and fails.
        int length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
        // A sequence cut off by the end of the text is caught here, before the inner loop reads
        // its remaining bytes.
        if (length == 0 || i + length > text.size()) fail("not UTF-8: " + std::string(what));
        // The mask keeps the lead byte's payload bits. For the primary stress mark, 0xCB 0x88, it
        // is 0x7F >> 2 = 0x1F, which leaves 0x0B; adding the next byte gives (0x0B << 6) | 0x08 =
        // 0x2C8.
        char32_t c = length == 1 ? b : b & (0x7F >> length);
        for (int k = 1; k < length; ++k) {
            const auto cont = static_cast<unsigned char>(text[i + k]);
            if ((cont >> 6) != 0x2) fail("not UTF-8: " + std::string(what));
            c = (c << 6) | (cont & 0x3F);
        }
        out.push_back(c);
        i += length;
    }
    return out;
}

// The owner is the word, letter or phrase that the pronunciation belongs to; it serves only to
// make the error message traceable.
void checkPronunciation(std::string_view pron, std::string_view owner) {
    for (char32_t c : scalarsOf(pron, owner))
        if (!alphabet().count(c))
            fail("pronunciation of \"" + std::string(owner) + "\" has a symbol outside the LuxTTS alphabet: \"" +
                 std::string(pron) + "\"");
}

// A key becomes the first column of a tab-separated line, so a tab or line feed inside it would
// break the row. Both lie below 0x20 and are refused; a blank is allowed.
void checkKey(std::string_view key) {
    if (key.empty()) fail("empty word");
    for (char c : key)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
            fail("word is not printable ASCII: \"" + std::string(key) + "\"");
}

// --- the source ------------------------------------------------------------

struct SourceEntry {
    std::string word;
    // The symbol as the source writes it. build() looks for "nil", "n", "v" and "v_p"; an entry
    // with another symbol can still supply the word's main pronunciation by coming first.
    std::string pos;
    // Already converted, with the stress marks in place.
    std::string ipa;
};

// One syllable: its phones and whether it carries stress.
struct Syllable {
    std::vector<std::string> phones;
    bool stressed = false;
};

// The returned reference points into the constant table, so it stays valid for the whole run. The
// line number is used only in the error.
const Phone& phoneOf(const std::string& arpabet, std::size_t lineNumber) {
    for (const Phone& p : kPhones)
        if (p.arpabet == arpabet) return p;
    fail("line " + std::to_string(lineNumber) + ": unknown phone \"" + arpabet + "\"");
}

// The first stressed syllable takes the primary mark, later ones the
// secondary, each just before the syllable's vowel.
std::string ipaOf(const std::vector<Syllable>& syllables, std::size_t lineNumber) {
    // For example, the syllables (hh ax) 0 and (l ow) 1 give "hə" and then "lˈoʊ": the mark goes
    // after the l, directly before the vowel, and the result is "həlˈoʊ".
    std::string out;
    bool primaryGiven = false;
    for (const Syllable& syllable : syllables) {
        // An unstressed syllable starts out as marked and so never receives a mark. A stressed one
        // that is still unmarked after its last phone had no vowel to carry the stress, which is
        // an error.
        bool marked = !syllable.stressed;
        for (const std::string& arpabet : syllable.phones) {
            const Phone& phone = phoneOf(arpabet, lineNumber);
            if (phone.vowel && !marked) {
                out += primaryGiven ? kSecondary : kPrimary;
                primaryGiven = true;
                marked = true;
            }
            // The reduced form needs both an unstressed syllable and an entry in the table:
            // unstressed "ah" becomes ə, while unstressed "iy" has no second form and stays iː.
            out += !syllable.stressed && !phone.unstressedIpa.empty() ? phone.unstressedIpa : phone.ipa;
        }
        if (!marked) fail("line " + std::to_string(lineNumber) + ": stressed syllable without a vowel");
    }
    return out;
}

// A line `("word" pos (((phones) stress) ...))`.
class LineParser {
public:
    // Keeps a view of the line, not a copy, so the caller's string must outlive the parser.
    LineParser(std::string_view line, std::size_t lineNumber) : s_(line), lineNumber_(lineNumber) {}

    // Reads the line from left to right by moving at_ forward and never back, so a parser serves
    // one call. Any departure from the expected form throws; no partial entry is returned.
    SourceEntry parse() {
        expect('(');
        expect('"');
        // The word is everything up to the next quote, taken as it stands with no escape
        // sequences. checkKey() judges its characters once the line's structure has been accepted.
        const std::size_t close = s_.find('"', at_);
        if (close == std::string_view::npos) bad("unterminated word");
        SourceEntry entry;
        entry.word = std::string(s_.substr(at_, close - at_));
        at_ = close + 1;
        entry.pos = atom();
        std::vector<Syllable> syllables;
        expect('(');
        // Each syllable opens with two parentheses, the outer for the syllable and the inner for
        // its phones, as in ((k ae t) 1). The loop ends at the parenthesis that closes the
        // syllable list.
        while (peek() == '(') {
            expect('(');
            expect('(');
            Syllable syllable;
            while (peek() != ')') syllable.phones.push_back(atom());
            expect(')');
            const std::string stress = atom();
            // Only 0 and 1 are accepted; another digit fails rather than being read as stressed or
            // unstressed.
            if (stress != "0" && stress != "1") bad("stress \"" + stress + "\"");
            syllable.stressed = stress == "1";
            expect(')');
            if (syllable.phones.empty()) bad("empty syllable");
            syllables.push_back(std::move(syllable));
        }
        expect(')');
        expect(')');
        // Blanks after the last parenthesis are harmless, but further text means the line was not
        // fully understood.
        skipBlanks();
        if (at_ != s_.size()) bad("trailing text");
        if (syllables.empty()) bad("no syllables");
        checkKey(entry.word);
        entry.ipa = ipaOf(syllables, lineNumber_);
        return entry;
    }

private:
    // Quotes the whole line along with its number, so a bad entry can be found from the message
    // alone.
    [[noreturn]] void bad(const std::string& what) const {
        fail("line " + std::to_string(lineNumber_) + ": " + what + ": " + std::string(s_));
    }
    void skipBlanks() {
        while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t' || s_[at_] == '\r')) ++at_;
    }
    // Shows the next non-blank character without consuming it. Reaching the end of the line is an
    // error here, which keeps the loops in parse() that wait for a closing parenthesis from
    // running on.
    char peek() {
        skipBlanks();
        if (at_ >= s_.size()) bad("unexpected end");
        return s_[at_];
    }
    void expect(char c) {
        if (peek() != c) bad(std::string("expected '") + c + "'");
        ++at_;
    }
    // Reads up to a blank, a tab or a parenthesis. An empty symbol fails, so a stray "(" among the
    // phones raises an error instead of leaving the phone loop stuck at the same position.
    std::string atom() {
        skipBlanks();
        const std::size_t begin = at_;
        while (at_ < s_.size() && s_[at_] != ' ' && s_[at_] != '(' && s_[at_] != ')' && s_[at_] != '\t') ++at_;
        if (at_ == begin) bad("expected a symbol");
        return std::string(s_.substr(begin, at_ - begin));
    }

    std::string_view s_;
    std::size_t at_ = 0;
    std::size_t lineNumber_;
};

// The first non-empty line must be exactly the header; each later non-empty line becomes one
// entry, in file order. build() relies on that order when a word has several entries.
std::vector<SourceEntry> parseSource(const std::string& text) {
    std::vector<SourceEntry> entries;
    std::istringstream in(text);
    std::string line;
    std::size_t lineNumber = 0;
    bool header = true;
    while (std::getline(in, line)) {
        // Counted before empty lines are skipped, so reported numbers match the file.
        ++lineNumber;
        if (line.empty()) continue;
        if (header) {
            if (line != "MNCL") fail("line " + std::to_string(lineNumber) + ": expected the \"MNCL\" header");
            header = false;
            continue;
        }
        entries.push_back(LineParser(line, lineNumber).parse());
    }
    // Reached with the flag still set only when the text has no non-empty line at all.
    if (header) fail("no \"MNCL\" header");
    return entries;
}

// --- the data --------------------------------------------------------------

constexpr std::array<std::string_view, 7> kRowFields = {"mid", "final", "unstr", "vowel", "pause", "start", "rvar"};

using Row = std::array<std::optional<std::string>, kRowFields.size()>;

struct Data {
    // The map iterates in key order, and that is what sorts the lexicon file by word.
    std::map<std::string, Row> rows;
    // The JSON object with the flag sets, homographs, letter names and phrases.
    json aux;
};

// The fields carry no names in the file, so a column's position alone tells what it is. build()
// gives each row a "mid", which means the first column is filled.
std::string rowsText(const std::map<std::string, Row>& rows) {
    std::string out;
    for (const auto& [word, row] : rows) {
        // Empty fields after the last filled one are dropped, but those before it keep their tabs.
        // A row with only "mid" and "vowel" has last = 3 and is written as the word, a tab, mid,
        // three tabs and vowel.
        std::size_t last = 0;
        for (std::size_t f = 0; f < row.size(); ++f)
            if (row[f]) last = f;
        out += word;
        for (std::size_t f = 0; f <= last; ++f) {
            out += '\t';
            if (row[f]) out += *row[f];
        }
        out += '\n';
    }
    return out;
}

// The reverse of scalarsOf(): U+02C8 falls in the two-byte range and becomes 0xC0 | 0x0B = 0xCB
// followed by 0x80 | 0x08 = 0x88.
std::string utf8(const std::u32string& scalars) {
    std::string out;
    for (char32_t c : scalars) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// A letter name with the primary mark alone, before its first vowel.
std::string withPrimaryStress(const std::string& pron) {
    static constexpr std::u32string_view kVowels =
        U"aeiou\u00E6\u0251\u0250\u0254\u0259\u025B\u025C\u026A\u028A\u028C\u0289\u0252\u025A\u1D7B";
    // Stress marks already present are left out first, so the result holds exactly one.
    std::u32string out;
    for (char32_t c : scalarsOf(pron, pron))
        if (c != U'\u02C8' && c != U'\u02CC') out.push_back(c);
    // The search runs on scalars, so the insertion cannot split a multi-byte symbol. "biː" becomes
    // "bˈiː"; a text without a listed vowel gets the mark at its front.
    const std::size_t vowel = out.find_first_of(kVowels);
    out.insert(vowel == std::u32string::npos ? 0 : vowel, 1, U'\u02C8');
    return utf8(out);
}

// Returns a reference into the given object, which must therefore stay alive while the result is
// used.
const json& member(const json& object, const char* key, json::value_t type) {
    // The order matters: at() may run only once the value is known to be an object that has the
    // key.
    if (!object.is_object() || !object.contains(key) || object.at(key).type() != type)
        fail(std::string("supplement.json: \"") + key + "\" missing or of the wrong type");
    return object.at(key);
}

// Checking the type first lets the error say which part of the supplement is wrong.
std::string text(const json& value, const std::string& where) {
    if (!value.is_string()) fail("supplement.json: " + where + " is not a text");
    return value.get<std::string>();
}

// The source entries give the starting values and the supplement then overrides them. Rows,
// homographs and letter names are checked only after that, so pronunciations from both origins
// pass the same test.
Data build(const std::vector<SourceEntry>& source, const json& supplement) {
    Data data;
    // The entries of each word, in source order.
    std::map<std::string, std::vector<const SourceEntry*>> byWord;
    // Holds pointers into the source vector, which must not change while they are in use.
    for (const SourceEntry& e : source) byWord[e.word].push_back(&e);

    json homographs = json::object();
    for (const auto& [word, entries] : byWord) {
        // The main pronunciation comes from the first entry marked "nil", or from the word's first
        // entry if none is.
        const SourceEntry* mid = entries.front();
        for (const SourceEntry* e : entries)
            if (e->pos == "nil") {
                mid = e;
                break;
            }
        Row row;
        row[0] = mid->ipa;
        data.rows.emplace(word, std::move(row));

        // Takes the first entry for each of the three parts of speech. The word counts as a
        // homograph only if at least two readings differ, the main one included: a noun and a verb
        // that both sound like "mid" add nothing, so the word is left out.
        json contexts = json::object();
        std::set<std::string> distinct{mid->ipa};
        for (const auto& [pos, key] : {std::pair{"n", "noun"}, std::pair{"v", "verb"}, std::pair{"v_p", "past"}})
            for (const SourceEntry* e : entries)
                if (e->pos == pos) {
                    contexts[key] = e->ipa;
                    distinct.insert(e->ipa);
                    break;
                }
        if (!contexts.empty() && distinct.size() > 1) homographs[word] = std::move(contexts);
    }

    // Letter names: the stressed reading of the single-letter rows.
    json letters = json::object();
    for (char c = 'a'; c <= 'z'; ++c) {
        const auto it = byWord.find(std::string(1, c));
        // A letter without a source row is not yet an error, since the supplement may still name
        // it.
        if (it == byWord.end()) continue;
        // The fallback when no entry carries a primary mark. With the readings "ə" and "ˈeɪ" the
        // loop picks "ˈeɪ"; with "ə" alone the name stays "ˈə".
        std::string name = withPrimaryStress(it->second.front()->ipa);
        for (const SourceEntry* e : it->second)
            if (e->ipa.find(kPrimary) != std::string::npos) {
                name = e->ipa;
                break;
            }
        letters[std::string(1, c)] = name;
    }
    // Supplement names replace those found in the source.
    for (const auto& [letter, name] : member(supplement, "letters", json::value_t::object).items())
        letters[letter] = text(name, "letter \"" + letter + "\"");
    // Runs after both origins have been merged, so afterwards each letter from a to z has a name.
    for (char c = 'a'; c <= 'z'; ++c)
        if (!letters.contains(std::string(1, c))) fail(std::string("no name for the letter ") + c);

    // Supplement rows replace or add whole rows.
    for (const auto& [word, fields] : member(supplement, "lexicon", json::value_t::object).items()) {
        checkKey(word);
        // The row is stored whole and nothing is merged in from the source, so it has to bring its
        // own main pronunciation.
        if (!fields.is_object() || !fields.contains("mid"))
            fail("supplement.json: row \"" + word + "\" needs a \"mid\"");
        Row row;
        for (const auto& [name, value] : fields.items()) {
            const auto f = std::find(kRowFields.begin(), kRowFields.end(), name);
            if (f == kRowFields.end())
                fail("supplement.json: row \"" + word + "\" has an unknown field \"" + name + "\"");
            // The position of the name in kRowFields is also the column: "vowel" is the fourth
            // name and sets row[3].
            row[static_cast<std::size_t>(f - kRowFields.begin())] = text(value, "row \"" + word + "\"");
        }
        // Homograph readings already derived from the source are not touched by this; they change
        // only through the "homographs" section below.
        data.rows[word] = std::move(row);
    }
    for (const auto& [word, contexts] : member(supplement, "homographs", json::value_t::object).items()) {
        // A null removes the word's homograph entry, and its row in the lexicon remains.
        if (contexts.is_null()) {
            homographs.erase(word);
            continue;
        }
        if (!contexts.is_object()) fail("supplement.json: homograph \"" + word + "\" is neither an object nor null");
        // Merged key by key: if the source gave "noun" and "verb" and the supplement names only
        // "verb", the noun reading stays. A word not yet listed is added.
        for (const auto& [key, pron] : contexts.items())
            homographs[word][key] = text(pron, "homograph \"" + word + "\"");
    }

    // Phrases and flag sets are only validated here and go into the result exactly as the
    // supplement has them.
    const json& phrases = member(supplement, "phrases", json::value_t::object);
    for (const auto& [phrase, entry] : phrases.items()) {
        if (!entry.is_object()) fail("supplement.json: phrase \"" + phrase + "\" is not an object");
        // Refuses an empty key, a blank at either end and two blanks in a row.
        if (phrase.empty() || phrase.front() == ' ' || phrase.back() == ' ' || phrase.find("  ") != std::string::npos)
            fail("supplement.json: phrase key \"" + phrase + "\" must be words separated by single blanks");
        for (char c : phrase)
            if (c >= 'A' && c <= 'Z') fail("supplement.json: phrase key \"" + phrase + "\" must be lower case");
        // Apart from "flags", which must be an array of texts, each member of a phrase is taken to
        // be a pronunciation and checked at once.
        for (const auto& [name, value] : entry.items())
            if (name == "flags") {
                if (!value.is_array()) fail("supplement.json: flags of \"" + phrase + "\" are not an array");
                for (const json& flag : value) text(flag, "a flag of \"" + phrase + "\"");
            } else {
                checkPronunciation(text(value, "phrase \"" + phrase + "\""), phrase);
            }
    }
    const json& flagSets = member(supplement, "flag_sets", json::value_t::object);
    for (const auto& [name, words] : flagSets.items()) {
        if (!words.is_array()) fail("supplement.json: flag set \"" + name + "\" is not an array");
        for (const json& w : words) text(w, "a word of the flag set \"" + name + "\"");
    }

    // Only filled fields are checked; an absent one is written as an empty column or dropped.
    for (const auto& [word, row] : data.rows)
        for (const auto& field : row)
            if (field) checkPronunciation(*field, word);
    for (const auto& [word, contexts] : homographs.items())
        for (const auto& [key, pron] : contexts.items()) checkPronunciation(pron.get<std::string>(), word);
    for (const auto& [letter, name] : letters.items()) checkPronunciation(name.get<std::string>(), letter);

    // The library's default object type keeps its keys sorted, so the same input gives the same
    // text, which the comparison under --check depends on.
    data.aux = json{{"flag_sets", flagSets}, {"homographs", homographs}, {"letters", letters}, {"phrases", phrases}};
    return data;
}

// --- files -----------------------------------------------------------------

std::string readFile(const std::filesystem::path& path) {
    // Binary mode keeps line ends as they are, which matters for the compressed file and for
    // comparing bytes.
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read " + path.string());
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file's earlier content. An open that failed leaves the stream in a failed state, so
// the test after the write reports that case too.
void writeFile(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out) fail("cannot write " + path.string());
}

std::string deflateRaw(const std::string& input) {
    z_stream z{};
    // Negative window bits select a raw stream, without the zlib header and checksum, and 15 means
    // a 32 KiB window. inflateRaw() must ask for the same format.
    if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) fail("deflateInit2 failed");
    // deflateBound() gives an upper limit for the compressed size, so one deflate() call with
    // Z_FINISH can do all the work and any result but Z_STREAM_END is a failure.
    std::string out(deflateBound(&z, static_cast<uLong>(input.size())), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z.avail_in = static_cast<uInt>(input.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    // Cuts the buffer from that upper limit to the bytes actually produced.
    out.resize(z.total_out);
    deflateEnd(&z);
    if (rc != Z_STREAM_END) fail("deflate failed");
    return out;
}

std::string inflateRaw(const std::string& input) {
    z_stream z{};
    if (inflateInit2(&z, -15) != Z_OK) fail("inflateInit2 failed");
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
    z.avail_in = static_cast<uInt>(input.size());
    // A raw stream does not state its decompressed size, so the output grows by up to 64 KiB per
    // round.
    std::string out;
    std::array<char, 1 << 16> buffer{};
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buffer.data());
        z.avail_out = static_cast<uInt>(buffer.size());
        rc = inflate(&z, Z_NO_FLUSH);
        // Appended before the result code is looked at, because the call that returns Z_STREAM_END
        // can also deliver the last bytes.
        out.append(buffer.data(), buffer.size() - z.avail_out);
        if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
    }
    inflateEnd(&z);
    // An empty or truncated file never reaches Z_STREAM_END and fails here instead of being
    // compared as if it were shorter.
    if (rc != Z_STREAM_END) fail("the committed lexicon is not a complete raw DEFLATE stream");
    return out;
}

// Used for both writing and comparing, so the two paths cannot drift apart in their file names.
constexpr const char* kLexiconFile = "luxtts_en_us_lexicon.tsv.zz";
constexpr const char* kAuxFile = "luxtts_en_us_g2p_aux.json";
constexpr const char* kSourceFile = "luxtts_en_us_lexicon.SOURCE";

// The map version and the row count are part of the text, so a change in either shows up as a
// difference when the record is compared.
std::string sourceRecord(const std::string& packageVersion, const std::string& debSha256, std::size_t rows) {
    return "package: festlex-cmu " + packageVersion + " (Debian, main)\n"
           "file: usr/share/festival/dicts/cmu/cmudict-0.4.out\n"
           "deb-sha256: " + debSha256 + "\n"
           "map-version: " + std::to_string(kMapVersion) + "\n"
           "rows: " + std::to_string(rows) + "\n";
}

// Returns 0 after writing or when the files match, 1 when --check finds a difference and 2 for a
// usage error. Other failures leave as exceptions.
int run(int argc, char** argv) {
    std::map<std::string, std::string> options;
    bool check = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--check") {
            check = true;
        } else if ((a == "--source" || a == "--supplement" || a == "--out-dir" || a == "--package-version" ||
                    a == "--deb-sha256") && i + 1 < argc) {
            // Takes the following argument as the value, and a repeated option keeps the last one.
            // An option at the very end, with no value after it, falls through to the usage
            // message.
            options[a] = argv[++i];
        } else {
            std::cerr << "usage: luxtts-data --source FILE --supplement FILE --out-dir DIR "
                         "[--package-version V --deb-sha256 H] [--check]\n";
            return 2;
        }
    }
    for (const char* required : {"--source", "--supplement", "--out-dir"})
        if (!options.count(required)) fail(std::string("missing ") + required);
    // The source record needs both values; otherwise it is neither written nor compared.
    const bool record = options.count("--package-version") && options.count("--deb-sha256");

    // Both inputs are parsed and checked before any output file is opened, so bad data leaves the
    // existing files as they were.
    const Data data = build(parseSource(readFile(options["--source"])), json::parse(readFile(options["--supplement"])));
    const std::string rows = rowsText(data.rows);
    // An indent of one blank and a final line feed; the comparison is exact, so changing either
    // makes existing files count as different.
    const std::string aux = data.aux.dump(1) + "\n";
    const std::filesystem::path dir = options["--out-dir"];
    const std::string source =
        record ? sourceRecord(options["--package-version"], options["--deb-sha256"], data.rows.size()) : "";

    if (check) {
        bool same = true;
        // Notes a difference without stopping, so one run can name several files that differ.
        const auto compare = [&same](const char* file, const std::string& committed, const std::string& fresh) {
            if (committed == fresh) return;
            std::cerr << file << " differs from the data built from the source\n";
            same = false;
        };
        // Compares the rows rather than the compressed bytes, which may vary between zlib builds
        // for the same content.
        compare(kLexiconFile, inflateRaw(readFile(dir / kLexiconFile)), rows);
        compare(kAuxFile, readFile(dir / kAuxFile), aux);
        if (record) compare(kSourceFile, readFile(dir / kSourceFile), source);
        if (same) std::cout << "up to date: " << data.rows.size() << " rows\n";
        return same ? 0 : 1;
    }
    // The output directory must already exist, because opening a file for writing does not create
    // it.
    writeFile(dir / kLexiconFile, deflateRaw(rows));
    writeFile(dir / kAuxFile, aux);
    if (record) writeFile(dir / kSourceFile, source);
    std::cout << data.rows.size() << " rows\n";
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Also catches the JSON library's parse errors, which derive from std::exception, so malformed
    // input ends with a message and exit code 1.
    try {
        return run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "luxtts-data: " << e.what() << "\n";
        return 1;
    }
}
