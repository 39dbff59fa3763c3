/*
 * Turns French text into a string of phonemes with stress marks. phonemize normalises the text,
 * tokenize cuts it into words and marks, and each word is read as a fixed phrase, a spelled
 * acronym, an elided form, a hyphenated compound or a plain word. Pronunciations come through a
 * caller's lookup; plain IPA answers pass through mapToEspeak, while lexicon answers only have
 * their stress adjusted. Liaison runs in a second pass because it needs the sound of the following
 * word. The word lists and the mapping pattern sit in one constant table set shared by these
 * functions.
 */
#include "zuruduve/TTS/RaveziVud/G2P/French/FrenchPhonology.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include "platform/system/Unicode.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/RomanceText.hpp"

namespace zuruduve {

namespace {

namespace uc = platform::system::unicode;
using Stress = FrenchPhonology::Stress;
using Pronunciation = FrenchPhonology::Pronunciation;

constexpr char32_t primaryMark = U'\u02C8';
constexpr char32_t secondaryMark = U'\u02CC';
constexpr char32_t lengthMark = U'\u02D0';
constexpr char32_t tilde = U'\u0303';
constexpr char32_t schwa = U'ə';

constexpr auto in = romancetext::contains;
using romancetext::endsWith;
using romancetext::replaceAll;
// Nasal vowels are a base vowel followed by a combining tilde. The tilde belongs to neither class,
// so an index to a nasal vowel points at its base letter, and tests on "the next scalar" can meet
// the tilde.
constexpr std::u32string_view vowels = U"aeiouyøœɛɔɑəɜ";
constexpr std::u32string_view consonants = U"bdfɡklmnpstvzʃʒʁjwɲŋ";
// Consonants that join the one before them in a syllable onset. A vowel followed by t and ʁ
// therefore still counts as open, while one followed by s and t counts as closed.
constexpr std::u32string_view onsetSeconds = U"ʁlj";
bool isVowel(char32_t c) { return in(vowels, c); }
bool isConsonant(char32_t c) { return in(consonants, c); }
bool isStressMark(char32_t c) { return c == primaryMark || c == secondaryMark; }

std::string toUtf8(const std::vector<char32_t>& s) { return uc::fromScalars(s); }

struct Phrase {
    std::vector<std::string> tokens;
    std::string phonemes;
};

// Word keys are lowercase and composed, so callers lowercase and NFC-normalise before searching;
// an uppercase or decomposed form does not match.
struct Tables {
    // Values are plain IPA and still go through mapToEspeak, unlike the phonemes of the phrases
    // table, which are emitted as written with their stress already placed.
    std::unordered_map<std::string, std::string> citationOverrides{
        {"est", "ɛ"},  {"y", "i"},   {"eu", "y"},  {"plus", "ply"}, {"os", "ɔs"}, {"eus", "y"},
        {"tous", "tu"}, {"ai", "e"},  {"eut", "y"}, {"un", "œ̃"},    {"es", "ɛ"},  {"août", "ut"},
        {"six", "sis"}, {"as", "a"},  {"ces", "se"}, {"dix", "dis"}, {"fils", "fis"}, {"pays", "pɛi"}};
    std::unordered_map<char32_t, std::string> letterNames{
        {U'a', "a"},  {U'b', "be"}, {U'c', "se"}, {U'd', "de"}, {U'e', "ə"},  {U'f', "ɛf"}, {U'g', "ʒe"},
        {U'h', "aʃ"}, {U'i', "i"},  {U'j', "ʒi"}, {U'k', "ka"}, {U'l', "ɛl"}, {U'm', "ɛm"}, {U'n', "ɛn"},
        {U'o', "o"},  {U'p', "pe"}, {U'q', "ky"}, {U'r', "ɛʁ"}, {U's', "ɛs"}, {U't', "te"}, {U'u', "y"},
        {U'v', "ve"}, {U'w', "dubləve"}, {U'x', "iks"}, {U'y', "iɡʁɛk"}, {U'z', "zɛd"}};
    std::u32string acronymVowels = U"AEIOUYÀÂÉÈÊËÎÏÔÛÙÜ";
    std::unordered_set<std::string> sLiaisonWords{"plus", "nous",  "vous",   "sous",  "dans",    "pas",  "mais",
                                                  "très", "jamais", "trois", "moins", "puis",    "depuis", "alors",
                                                  "toujours", "après", "dès", "chez",  "assez"};
    std::unordered_set<std::string> voicedFinalS{"six", "dix"};
    std::unordered_set<std::string> nasalLiaisonWords{"en",  "on",  "un",  "bien", "son",   "mon",  "ton",
                                                      "aucun", "rien", "bon", "certain", "plein", "lun"};
    std::unordered_set<std::string> tLiaisonWords{"tout",  "sont", "ont",    "fait",    "peut",   "doit",
                                                  "vont",  "font", "dont",   "quand",   "grand",  "petit",
                                                  "avant", "pendant", "devant", "était", "est",   "soit",
                                                  "furent", "sept", "huit",  "vingt",   "fort",   "trop"};
    std::vector<Phrase> phrases{{{"tout", "le", "monde"}, "tulmˈɔ̃d"},
                                {{"parce", "que"}, "paʁskˌə"},
                                {{"est-ce", "que"}, "ɛs kə"},
                                {{"c'est-à-dire"}, "sɛtadˈiʁ"},
                                {{"etc"}, "ɛtseteʁˈa"}};
    std::unordered_map<std::string, std::string> elisionPrefixes{
        {"jusqu", "ʒysk"}, {"lorsqu", "lɔʁsk"}, {"puisqu", "pɥisk"}, {"quoiqu", "kwak"}, {"qu", "k"},
        {"l", "l"}, {"d", "d"}, {"j", "ʒ"}, {"m", "m"}, {"n", "n"}, {"s", "s"}, {"t", "t"}, {"c", "s"}};
    std::unordered_set<std::string> unstressedWords{
        "de",    "les",    "la",     "et",     "le",    "des",   "à",      "un",    "est",    "du",     "en",
        "une",   "que",    "qui",    "a",      "il",    "pour",  "dans",   "plus",  "sur",    "au",     "ce",
        "ou",    "se",     "qu",     "leur",   "aux",   "par",   "comme",  "mais",  "autres", "vous",   "ne",
        "tout",  "y",      "ils",    "on",     "leurs", "peu",   "tous",   "son",   "elle",   "cette",  "car",
        "ces",   "sa",     "autre",  "elles",  "toute", "ses",   "chaque", "sans",  "sous",   "nous",   "entre",
        "très",  "nos",    "dont",   "où",     "vos",   "tel",   "quand",  "lors",  "vers",   "eu",     "toutes",
        "tels",  "près",   "non",    "celles", "furent", "me",   "ceux",   "notre", "quel",   "cet",    "telle",
        "quelle", "je",    "ni",     "mes",    "chez",  "ça",    "quant",  "dès",   "votre",  "faut",   "sommes",
        "l",     "d",      "j",      "m",      "n",     "s",     "t",      "c",     "jusqu",  "lorsqu", "puisqu",
        "te",    "tu",     "mon",    "ma",     "ton",   "ta",    "pas",    "contre"};
    std::unordered_set<std::string> secondaryWords{
        "avec",   "aussi",  "plusieurs", "cela",   "ainsi",   "beaucoup", "après",    "plupart", "quelques",
        "encore", "soit",   "assez",     "parmi",  "toujours", "afin",    "presque",  "alors",   "avant",
        "mieux",  "durant", "tandis",    "rien",   "depuis",  "comment",  "quelque",  "néanmoins", "jamais",
        "loin",   "autour", "toutefois", "lorsque", "puisque", "lui"};
    std::unordered_set<std::string> pauseMarks{",", ".", "!", "?", ";", ":", "—", "…", "(", ")", "«", "»", "\"", "“", "”"};
    std::unordered_map<std::string, std::string> reducedClitics{{"je", "ʒ"}, {"ce", "s"}};
    std::unordered_set<std::string> unstressedClitics{"il", "ils", "on", "vous", "nous", "tu", "le",
                                                      "la", "les", "en", "y",   "lui",  "leur"};
    // The one pattern of the mapping that is not a plain character test.
    uc::Regex longVowel{"[ôû][^aeiouyéèêàâîôû]*e?s?$"};
};

const Tables& tables() {
    // Built on the first call; the language guarantees that this happens once even when several
    // threads arrive together.
    static const Tables t;
    return t;
}

// W contains `first` followed by one of `seconds` (ASCII letters only).
bool containsPair(std::string_view w, char first, std::string_view seconds) {
    for (std::size_t i = 0; i + 1 < w.size(); ++i)
        if (w[i] == first && seconds.find(w[i + 1]) != std::string_view::npos) return true;
    return false;
}

// W contains `first` followed by a doubled letter of `doubles`.
bool containsDoubled(std::string_view w, char first, std::string_view doubles) {
    for (std::size_t i = 0; i + 2 < w.size(); ++i)
        if (w[i] == first && w[i + 1] == w[i + 2] && doubles.find(w[i + 1]) != std::string_view::npos) return true;
    return false;
}

// Removes a whole grapheme, not a byte or a scalar, so a combining mark goes together with its
// base letter.
std::string dropLastCharacter(std::string_view s) {
    auto g = uc::graphemes(s);
    if (!g.empty()) g.pop_back();
    std::string out;
    for (const auto& c : g) out += c;
    return out;
}

// Looks past stress marks to the last real sound. Empty input, or input made only of marks, gives
// no value, and applyLiaison then leaves the phonemes unchanged.
std::optional<char32_t> lastNonMark(const std::vector<char32_t>& s) {
    for (auto it = s.rbegin(); it != s.rend(); ++it)
        if (!isStressMark(*it)) return *it;
    return std::nullopt;
}

Stress classOf(const std::string& word, const Tables& t) {
    if (t.unstressedWords.count(word)) return Stress::none;
    if (t.secondaryWords.count(word)) return Stress::secondary;
    return Stress::primary;
}

}  // namespace

// Finds the vowel that carries stress. A final schwa yields to the nearest vowel before it: in
// katʁə the schwa at 4 is passed over and 1 is returned. A schwa that is the only vowel is
// returned itself, and -1 means there is no vowel.
int FrenchPhonology::lastVowelIndex(const std::vector<char32_t>& s) {
    for (int i = static_cast<int>(s.size()) - 1; i >= 0; --i) {
        if (!isVowel(s[static_cast<std::size_t>(i)])) continue;
        if (s[static_cast<std::size_t>(i)] != schwa) return i;
        for (int j = i - 1; j >= 0; --j)
            if (isVowel(s[static_cast<std::size_t>(j)])) return j;
        return i;
    }
    return -1;
}

// The mark goes directly before the vowel, not before the syllable's onset: ply becomes plˈy.
// Phonemes without a vowel come back unmarked.
std::string FrenchPhonology::addStress(std::string_view phonemes, Stress stress) {
    if (stress == Stress::none) return std::string(phonemes);
    auto s = uc::scalars(phonemes);
    const int at = lastVowelIndex(s);
    if (at < 0) return std::string(phonemes);
    s.insert(s.begin() + at, stress == Stress::primary ? primaryMark : secondaryMark);
    return toUtf8(s);
}

std::string FrenchPhonology::stripStress(std::string_view phonemes) { return romancetext::stripStressMarks(phonemes); }

// Rewrites plain IPA step by step, using the spelling to settle what the IPA leaves open. The
// steps depend on their order, since each one tests the scalars left by those before it. An empty
// word, as passed for elision prefixes, turns off the steps that need a spelling pattern.
std::string FrenchPhonology::mapToEspeak(std::string_view ipa, std::string_view word) {
    const Tables& t = tables();
    // 1. Substitutions.
    std::vector<char32_t> s;
    for (char32_t c : uc::scalars(ipa)) {
        if (c == U'\u02BC' || c == U'\u203F') continue;
        // The consonant class holds only the IPA ɡ, so an ASCII g would fail every later test. ɥ
        // becomes y and from here on counts as a vowel.
        s.push_back(c == U'g' ? U'ɡ' : c == U'ɥ' ? U'y' : c);
    }
    // 2. A spelled b before t, s or c voices the first p before t, s or k.
    if (containsPair(word, 'b', "tsc"))
        for (std::size_t i = 0; i + 1 < s.size(); ++i)
            if (s[i] == U'p' && in(U"tsk", s[i + 1])) {
                s[i] = U'b';
                break;
            }
    // 3. Schwa after a spelled initial consonant + e.
    if (s.size() >= 2 && word.size() >= 3) {
        const auto w = uc::graphemes(word);
        auto oneOf = [](const std::string& ch, std::string_view set) {
            return ch.size() == 1 && set.find(ch[0]) != std::string_view::npos;
        };
        // For "petit" read as pti, the second letter is e, the third is a single t, and the sounds
        // open with two consonants of which the second is not ʁ, l or j, so the result is pəti.
        // The size test of 3 comes before w[3] is read, which keeps the index in range.
        if (w.size() >= 3 && w[1] == "e" && !oneOf(w[0], "aeiouy") && !oneOf(w[2], "aeiouysxz") &&
            (w.size() == 3 || w[2] != w[3]) && isConsonant(s[0]) && isConsonant(s[1]) && !in(onsetSeconds, s[1]))
            s.insert(s.begin() + 1, schwa);
    }
    // 4. Open e before a spelled double consonant.
    for (std::size_t i = 0; i + 2 < word.size();) {
        // The comparison is on bytes, but an accented letter such as é is never matched, as no
        // byte of a multi-byte UTF-8 character equals an ASCII letter.
        if (word[i] == 'e' && word[i + 1] == word[i + 2] && std::string_view("lstnmr").find(word[i + 1]) != std::string_view::npos) {
            const char32_t c = word[i + 1] == 'r' ? U'ʁ' : static_cast<char32_t>(word[i + 1]);
            // Each spelled pair opens at most one e, the first that stands before that consonant:
            // "terre" read as teʁ becomes tɛʁ. An e already opened is no longer a match, so a
            // second pair of the same letter moves on to the next one.
            for (std::size_t k = 0; k + 1 < s.size(); ++k)
                if (s[k] == U'e' && s[k + 1] == c) {
                    s[k] = U'ɛ';
                    break;
                }
            i += 3;
        } else {
            ++i;
        }
    }
    // 5. Mid vowels.
    {
        // Stays valid through the loop, which only replaces one vowel by another and never changes
        // the length.
        const int u = lastVowelIndex(s);
        const bool doubled = containsDoubled(word, 'o', "mnpltrfc");
        const bool spelledOe = word.find("œ") != std::string_view::npos;
        for (std::size_t i = 0; i < s.size(); ++i) {
            const std::optional<char32_t> next = i + 1 < s.size() ? std::optional<char32_t>(s[i + 1]) : std::nullopt;
            // Nasal œ̃ and ɔ̃ keep their base letter; changing it would give a different nasal
            // vowel.
            if (next == tilde) continue;
            const int ii = static_cast<int>(i);
            if (s[i] == U'œ') {
                // Before the last vowel œ always closes. From the last vowel on it closes only
                // before v, p, t or b and when the spelling has no œ: "neuve" goes from nœv to
                // nøv, but "œuvre" keeps its œ.
                if (ii < u) s[i] = U'ø';
                else if (next && in(U"vptb", *next) && !spelledOe) s[i] = U'ø';
            } else if (s[i] == U'ɔ' && ii < u) {
                // ʒɔli has a vowel after the l, so the syllable is open and gives ʒoli. In ɔstil
                // two consonants follow and the second is t, so ɔ stays; a doubled spelling as in
                // "sommet" also keeps it.
                const bool closed = i + 2 < s.size() && isConsonant(s[i + 1]) && isConsonant(s[i + 2]) &&
                                    !in(onsetSeconds, s[i + 2]);
                if (!closed && !doubled) s[i] = U'o';
            }
        }
    }
    // 6. Schwa between single consonants and vowels is not spoken.
    if (s.size() >= 5)
        for (std::size_t i = 2; i + 2 < s.size(); ++i)
            if (s[i] == schwa && isConsonant(s[i - 1]) && isConsonant(s[i + 1]) && isVowel(s[i - 2]) && isVowel(s[i + 2]))
                s.erase(s.begin() + static_cast<std::ptrdiff_t>(i));
    // 7. Palatal nasal.
    {
        std::vector<char32_t> r;
        for (std::size_t i = 0; i < s.size(); ++i) {
            // Inside a word ɲ always splits, so ɡaɲe becomes ɡanje. At the end it splits only
            // after a, e or ɛ, which is handled after the loop: viɲ keeps its ɲ.
            if (s[i] == U'ɲ' && i + 1 < s.size()) {
                r.push_back(U'n');
                r.push_back(U'j');
            } else {
                r.push_back(s[i]);
            }
        }
        if (r.size() >= 2 && r.back() == U'ɲ' && in(U"aeɛ", r[r.size() - 2])) {
            r.back() = U'n';
            r.push_back(U'j');
        }
        s = std::move(r);
    }
    // 8. No glide after an obstruent and a liquid.
    {
        std::vector<char32_t> r;
        for (std::size_t i = 0; i < s.size(); ++i) {
            // Keeps the i and skips the j, so plije becomes plie. The size tests come first
            // because the condition looks two scalars back and two ahead.
            if (s[i] == U'i' && i >= 2 && i + 2 < s.size() && s[i + 1] == U'j' && in(U"lʁ", s[i - 1]) &&
                in(U"bdfɡkpstv", s[i - 2]) && in(U"aeiouyøœɛɔɑə", s[i + 2])) {
                r.push_back(U'i');
                ++i;
                continue;
            }
            r.push_back(s[i]);
        }
        s = std::move(r);
    }
    // 9. Long ô and û in the last spelled syllable.
    if (!word.empty() && t.longVowel.contains(word)) {
        const int at = lastVowelIndex(s);
        if (at >= 0 && (s[static_cast<std::size_t>(at)] == U'o' || s[static_cast<std::size_t>(at)] == U'y'))
            s.insert(s.begin() + at + 1, lengthMark);
    }
    return toUtf8(s);
}

// Collects the first capture group of each match and skips matches where that group took no part.
// An exception from building or running the pattern gives an empty list, discarding what was
// collected so far.
std::vector<std::string> FrenchPhonology::allMatches(std::string_view text, std::string_view pattern) {
    std::vector<std::string> out;
    try {
        const uc::Regex re(pattern);
        for (const auto& m : re.allMatches(text))
            if (auto g = m.group(1, text)) out.push_back(std::move(*g));
    } catch (const std::exception&) {
        return {};
    }
    return out;
}

std::optional<Pronunciation> FrenchPhonology::lookup(const std::string& word, const RaveziVudLexicon& lexicon) {
    const Tables& t = tables();
    // Citation forms win over the lexicon, and their Kind::ipa sends them through mapToEspeak in
    // wordPhonemes.
    if (const auto it = t.citationOverrides.find(word); it != t.citationOverrides.end())
        return Pronunciation::fromIpa(it->second);
    const std::string* found = nullptr;
    if (const auto it = lexicon.caseSensitive().find(word); it != lexicon.caseSensitive().end()) found = &it->second;
    // Lowercasing is put off when the case-sensitive entry matched, which is why the h aspiré test
    // below computes it again for an empty string.
    const std::string lower = found ? std::string() : uc::toLower(word);
    if (!found) {
        if (const auto it = lexicon.lower().find(lower); it != lexicon.lower().end()) found = &it->second;
        else return std::nullopt;
    }
    const bool hAspire = lexicon.hAspireWords().count(lower.empty() ? uc::toLower(word) : lower) > 0;
    return Pronunciation::fromLexicon(*found, hAspire);
}

// An unknown word is split at hyphens and apostrophes, its pieces are read without stress, and the
// joined result gets a single mark. The recursion goes one level deep, since a piece holds no
// separator. Pieces with no pronunciation add nothing, and a result with no phonemes is how
// callers learn that a word is unknown.
FrenchPhonology::WordResult FrenchPhonology::wordPhonemes(const std::string& word, Stress stress, const Lookup& lookup) {
    const auto answer = lookup(word);
    if (!answer) {
        if (word.find_first_of("-'") == std::string::npos) return {};
        std::string joined;
        std::size_t start = 0;
        while (start <= word.size()) {
            const std::size_t cut = std::min(word.find_first_of("-'", start), word.size());
            if (cut > start) joined += wordPhonemes(word.substr(start, cut - start), Stress::none, lookup).phonemes;
            start = cut + 1;
        }
        return {addStress(joined, stress), false};
    }
    if (answer->kind == Pronunciation::Kind::ipa) {
        // Must be read from the raw answer: mapToEspeak drops the leading U+02BC that signals h
        // aspiré.
        const bool hAspire = answer->phonemes.rfind("\u02BC", 0) == 0;
        return {addStress(mapToEspeak(answer->phonemes, word), stress), hAspire};
    }
    // A primary mark supplied by the lexicon is kept where it stands. In the other cases the marks
    // are stripped and placed afresh, so a weaker class cannot inherit a primary mark.
    if (stress == Stress::primary && answer->phonemes.find("\u02C8") != std::string::npos)
        return {answer->phonemes, answer->hAspire};
    return {addStress(stripStress(answer->phonemes), stress), answer->hAspire};
}

bool FrenchPhonology::isSpelledAcronym(std::string_view text) {
    // The second test rejects text without case, for which upper and lower forms are equal.
    if (uc::toUpper(text) != text || uc::toLower(text) == text) return false;
    const auto chars = uc::graphemes(text);
    const Tables& t = tables();
    if (chars.size() == 1) {
        const auto lower = uc::scalars(uc::toLower(text));
        // A and Y are left out because they are also words, so they go through the normal lookup.
        return lower.size() == 1 && t.letterNames.count(lower[0]) && text != "A" && text != "Y";
    }
    if (chars.size() > 5) return false;
    // One vowel is enough to make the text a word to read: "SNCF" is spelled, "ONU" is not. A
    // letter of several scalars is composed first so that a decomposed accent is recognised.
    for (const auto& ch : chars) {
        const auto s = uc::scalars(ch);
        if (s.size() == 1 && in(t.acronymVowels, s[0])) return false;
        if (s.size() > 1 && in(t.acronymVowels, uc::scalars(uc::nfc(ch)).front())) return false;
    }
    return true;
}

// Expects lowercase, as the letter names are keyed that way, and skips characters without a name.
// Only the last name takes the primary mark: "sncf" gives ˌɛsˌɛnsˌeˈɛf.
std::string FrenchPhonology::spell(std::string_view word) {
    const Tables& t = tables();
    std::vector<std::string> names;
    for (char32_t c : uc::scalars(word))
        if (const auto it = t.letterNames.find(c); it != t.letterNames.end()) names.push_back(it->second);
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i + 1 == names.size()) {
            out += addStress(names[i], Stress::primary);
        } else {
            auto s = uc::scalars(names[i]);
            if (const int at = lastVowelIndex(s); at >= 0) s.insert(s.begin() + at, secondaryMark);
            out += toUtf8(s);
        }
    }
    return out;
}

bool FrenchPhonology::startsWithVowel(std::string_view phonemes) {
    for (char32_t c : uc::scalars(phonemes)) {
        if (isStressMark(c)) continue;
        // The glides j and w trigger liaison like vowels, and the first scalar that is not a
        // stress mark decides.
        return isVowel(c) || c == U'j' || c == U'w';
    }
    return false;
}

// Chooses the linking sound from the last spelled letter, then checks the last spoken sound. The
// caller has to make sure that the next word starts with a vowel and has no h aspiré, since
// neither is tested here.
std::string FrenchPhonology::applyLiaison(std::string_view word, std::string_view phonemes) {
    const Tables& t = tables();
    std::string w(word);
    w.erase(std::remove(w.begin(), w.end(), '\''), w.end());
    const std::string p(phonemes);
    if (w.empty()) return p;
    const auto g = lastNonMark(uc::scalars(p));
    if (!g) return p;
    const char last = w.back();  // the rows below only test ASCII letters
    switch (last) {
        case 's': case 'x': case 'z':
            if (*g == U's' || *g == U'z') {
                // The s of "six" (sis) is replaced, giving siz; other words with a sounded s or z
                // gain a z only when spelled with -es.
                if (t.voicedFinalS.count(w)) return dropLastCharacter(p) + "z";
                if (endsWith(w, "es")) return p + "z";
                return p;
            }
            // The word list has to come before the endings below, because "vous", "plus" and
            // "mais" end in -us or -is and would otherwise lose their z.
            if (t.sLiaisonWords.count(w)) return p + "z";
            if (endsWith(w, "is") || endsWith(w, "us") || endsWith(w, "és")) return p;
            return p + "z";
        case 'n':
            // The n is added after the nasal vowel, which keeps its tilde: bɔ̃ becomes bɔ̃n.
            return t.nasalLiaisonWords.count(w) && *g == tilde ? p + "n" : p;
        case 't': case 'd':
            // A consonant as last sound marks a silent -ent, as in "parlent" (paʁl), which gives
            // paʁlt. "vent" ends in the nasal tilde and does not match.
            if (endsWith(w, "ent") && isConsonant(*g)) return p + "t";
            if (*g == U't' || *g == U'd') return p;
            if (t.tLiaisonWords.count(w)) return p + "t";
            if (endsWith(w, "ait") || endsWith(w, "aient") || endsWith(w, "eut") || endsWith(w, "ont")) return p + "t";
            return p;
        case 'f':
            return w == "neuf" && *g == U'f' ? dropLastCharacter(p) + "v" : p;
        case 'p':
            return (w == "trop" || w == "beaucoup") && *g != U'p' ? p + "p" : p;
        default:
            return p;
    }
}

// Works on graphemes, so an accent stays with its letter. An apostrophe or hyphen joins a word
// only between letters, which makes "c'est-à-dire" one token; a trailing apostrophe also stays
// attached so that phonemize can recognise a detached elision.
std::vector<FrenchPhonology::Token> FrenchPhonology::tokenize(std::string_view text) {
    const auto chars = uc::graphemes(text);
    auto firstScalar = [&](std::size_t i) { return uc::scalars(chars[i]).front(); };
    auto isLetterAt = [&](std::size_t i) { return i < chars.size() && uc::isLetter(firstScalar(i)); };
    std::vector<Token> out;
    bool space = false;
    for (std::size_t i = 0; i < chars.size();) {
        const char32_t c = firstScalar(i);
        if (uc::isWhitespaceOrNewline(c)) {
            space = true;
            ++i;
        } else if (uc::isLetter(c)) {
            std::string word;
            while (isLetterAt(i)) word += chars[i++];
            while (i + 1 < chars.size() && (chars[i] == "'" || chars[i] == "-") && isLetterAt(i + 1)) {
                word += chars[i++];
                while (isLetterAt(i)) word += chars[i++];
            }
            if (i < chars.size() && chars[i] == "'") word += chars[i++];
            out.push_back({std::move(word), true, space});
            space = false;
        } else if (uc::isNumber(c) || chars[i] == "_") {
            // Digits and underscores vanish, but a space seen before them stays pending for the
            // next token: in "a 3 b" the b still has spaceBefore set.
            ++i;
        } else {
            out.push_back({chars[i++], false, space});
            space = false;
        }
    }
    return out;
}

std::optional<std::pair<std::size_t, std::string>> FrenchPhonology::matchPhrase(const std::vector<Token>& tokens,
                                                                               std::size_t at) {
    // The first phrase in table order wins. The bound on the token count keeps the comparison
    // inside the list near the end of the text.
    for (const Phrase& phrase : tables().phrases) {
        const std::size_t n = phrase.tokens.size();
        if (at + n > tokens.size()) continue;
        bool match = true;
        for (std::size_t k = 0; k < n && match; ++k)
            match = tokens[at + k].isWord && uc::toLower(tokens[at + k].text) == phrase.tokens[k];
        if (match) return std::make_pair(n, phrase.phonemes);
    }
    return std::nullopt;
}

std::string FrenchPhonology::phonemize(std::string_view input, const IsLexiconEntry& isLexiconEntry,
                                       const Lookup& lookup) {
    const Tables& t = tables();
    // Composed characters and a plain apostrophe are needed before tokenizing, as the word tables
    // and the elision cuts compare against exactly those forms.
    std::string text = uc::nfc(input);
    replaceAll(text, "’", "'");
    replaceAll(text, "«", "“");
    replaceAll(text, "»", "”");
    const auto tokens = tokenize(text);

    struct Item {
        bool isWord = false;
        std::string phonemes;
        std::string word;
        bool hAspire = false;
        bool spaceBefore = false;
    };
    std::vector<Item> items;
    items.reserve(tokens.size());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const Token& tok = tokens[i];
        if (!tok.isWord) {
            items.push_back({false, tok.text, {}, false, tok.spaceBefore});
            continue;
        }
        if (const auto phrase = matchPhrase(tokens, i)) {
            const auto [count, phonemes] = *phrase;
            // Only the last word of the phrase is kept, because it alone can link to what follows;
            // for "tout le monde" that is "monde".
            items.push_back({true, phonemes, uc::toLower(tokens[i + count - 1].text), false, tok.spaceBefore});
            i += count - 1;
            continue;
        }
        std::string lower = uc::toLower(tok.text);
        const bool endedWithApostrophe = !lower.empty() && lower.back() == '\'';
        while (!lower.empty() && lower.back() == '\'') lower.pop_back();
        // Uses the token as written, since the lowercase copy no longer shows capitals.
        if (isSpelledAcronym(tok.text)) {
            items.push_back({true, spell(lower), lower, false, tok.spaceBefore});
            continue;
        }
        std::optional<std::string> prefix;
        std::string rest = lower;
        if (endedWithApostrophe && t.elisionPrefixes.count(lower)) {
            prefix = t.elisionPrefixes.at(lower);
            // A form listed in the lexicon is not cut. Otherwise "l'ami" becomes the prefix l and
            // the rest "ami", whereas "aujourd'hui" stays whole because "aujourd" is no elision
            // prefix.
            rest.clear();
        } else if (lower.find('\'') != std::string::npos && !isLexiconEntry(lower)) {
            const std::size_t cut = lower.find('\'');
            if (const auto it = t.elisionPrefixes.find(lower.substr(0, cut)); it != t.elisionPrefixes.end()) {
                prefix = it->second;
                rest = lower.substr(cut + 1);
            }
        }
        std::string liaisonWord = rest;
        // The rest can still begin with an elision when the whole form is a lexicon entry. Stress
        // class and liaison then go by the part after the apostrophe: "d'un" is treated as "un".
        if (const std::size_t cut = rest.find('\''); cut != std::string::npos && t.elisionPrefixes.count(rest.substr(0, cut)))
            liaisonWord = rest.substr(cut + 1);
        Stress stress = classOf(liaisonWord, t);
        // The end of the text acts as a full stop, so a closing word is promoted to primary stress
        // just like one before a comma.
        const std::string nextText = i + 1 < tokens.size() ? tokens[i + 1].text : ".";
        if (stress != Stress::primary && t.pauseMarks.count(nextText)) stress = Stress::primary;

        WordResult result;
        // The parts are looked up one by one rather than the compound as a whole. "a-t-il" reads
        // as an unstressed a, a bare t and an unstressed "il", giving atil.
        if (rest.find('-') != std::string::npos && stress == Stress::primary) {
            std::vector<std::string> parts;
            for (std::size_t start = 0; start <= rest.size();) {
                const std::size_t cut = std::min(rest.find('-', start), rest.size());
                if (cut > start) parts.push_back(rest.substr(start, cut - start));
                start = cut + 1;
            }
            std::vector<WordResult> read;
            for (std::size_t k = 0; k < parts.size(); ++k) {
                const std::string& part = parts[k];
                if (k == 0) read.push_back(wordPhonemes(part, t.unstressedWords.count(part) ? Stress::none : Stress::primary, lookup));
                else if (part == "t") read.push_back({"t", false});
                else if (const auto r = t.reducedClitics.find(part); r != t.reducedClitics.end()) read.push_back({r->second, false});
                else if (t.unstressedClitics.count(part)) read.push_back(wordPhonemes(part, Stress::none, lookup));
                else if (part == "moi" || part == "toi") read.push_back(wordPhonemes(part, Stress::secondary, lookup));
                else read.push_back(wordPhonemes(part, Stress::primary, lookup));
            }
            for (std::size_t k = 0; k < read.size(); ++k) {
                std::string ph = read[k].phonemes;
                // The same liaison rule as between words, applied inside the compound: the t of
                // "peut" is sounded in "peut-être".
                if (k + 1 < read.size() && !read[k + 1].hAspire && startsWithVowel(read[k + 1].phonemes))
                    ph = applyLiaison(parts[k], ph);
                result.phonemes += ph;
            }
            // Only the first part meets the preceding word, so only its h aspiré can block a
            // liaison there.
            result.hAspire = !read.empty() && read[0].hAspire;
        } else if (!rest.empty()) {
            result = wordPhonemes(rest, stress, lookup);
        }
        if (prefix) result.phonemes = mapToEspeak(*prefix, "") + result.phonemes;
        items.push_back({true, std::move(result.phonemes), std::move(liaisonWord), result.hAspire, tok.spaceBefore});
    }

    for (std::size_t i = 0; i + 1 < items.size(); ++i) {
        Item& item = items[i];
        const Item& next = items[i + 1];
        // A punctuation item between two words prevents liaison, and so does an unknown word,
        // whose empty phonemes do not start with a vowel. For "les amis" the z is added to the
        // first word: lez.
        if (item.isWord && next.isWord && !next.hAspire && startsWithVowel(next.phonemes))
            item.phonemes = applyLiaison(item.word, item.phonemes);
    }

    std::string out;
    bool pendingSpace = false;
    bool previousWasWord = false;
    for (const Item& item : items) {
        if (item.phonemes.empty()) {
            // A word without phonemes leaves no trace except its space, which passes to the next
            // item written.
            pendingSpace = pendingSpace || item.spaceBefore;
            continue;
        }
        // Two words are always separated, even if the text had no space between them, as in "a3b"
        // once the digit is dropped. Punctuation gets a space only where the text had one.
        if (!out.empty() && (pendingSpace || item.spaceBefore || (item.isWord && previousWasWord))) out += ' ';
        out += item.phonemes;
        pendingSpace = false;
        previousWasWord = item.isWord;
    }
    return out;
}

}  // namespace zuruduve
