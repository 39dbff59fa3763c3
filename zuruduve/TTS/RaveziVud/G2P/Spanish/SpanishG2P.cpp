/*
 * Turns Spanish text into one line of IPA-style phonemes with stress marks and punctuation.
 * phonemize() drives it: the text is normalised and tokenized, each word gets a stress level, and
 * its phonemes come from the lexicon, from spelling out letters, or from the rules in
 * phonemizeWord(). Those rules run in a fixed order, since segment() leaves i and u undecided,
 * syllabify() settles them in place, and stressedSyllable() and nucleus() rely on the result. A
 * last pass adapts consonants to their neighbours, across word boundaries too, before the pieces
 * are joined. The only shared state is a set of read-only tables.
 */
#include "zuruduve/TTS/RaveziVud/G2P/Spanish/SpanishG2P.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "platform/system/Unicode.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/RomanceText.hpp"

namespace zuruduve {

namespace {

namespace uc = platform::system::unicode;
using Kind = SpanishG2P::SegmentKind;
using Stress = SpanishG2P::Stress;

constexpr char32_t primaryMark = U'\u02C8';
constexpr char32_t secondaryMark = U'\u02CC';
const char* const primaryMarkUtf8 = "\u02C8";
const char* const secondaryMarkUtf8 = "\u02CC";

using romancetext::endsWith;
using romancetext::replaceAll;
constexpr auto in = romancetext::contains;

constexpr std::u32string_view spanishLetters = U"abcdefghijklmnopqrstuvwxyzáéíóúüñ";
constexpr std::u32string_view vowelLetters = U"aeiouáéíóúü";
constexpr std::u32string_view frontVowels = U"eiéí";
constexpr std::u32string_view nasals = U"mnɲŋ";
// I, W and A count as vowels here because fallingDiphthongs writes whole diphthongs with them.
// Leaving them out would keep d and ɡ hard before such a diphthong.
constexpr std::u32string_view vocalicPhones = U"aeiouɛIAWOɪʊ";

struct Tables {
    // Keys are joined phones as segment() emits them, not spellings, so the tap ɾ and the IPA ɡ
    // (not the ASCII letter) must be used in new entries.
    std::unordered_set<std::string> onsetClusters{"pɾ", "bɾ", "tɾ", "dɾ", "kɾ", "ɡɾ", "fɾ", "pl", "bl", "kl", "ɡl", "fl", "tl"};
    // Keyed by the phone of a vowel plus the phone of the glide after it, both in their plain i/u
    // form, before nucleus() rewrites glides as j and w.
    std::unordered_map<std::string, std::string> fallingDiphthongs{{"ai", "I"},  {"au", "W"},  {"ei", "A"}, {"oi", "oɪ"},
                                                                   {"eu", "eʊ"}, {"ui", "uj"}, {"ou", "oʊ"}};
    // Matched against the lower-cased word with its accents, so "si" is listed but "sí" keeps its
    // full stress.
    std::unordered_set<std::string> unstressedWords{"de",  "la", "el",  "en",  "que",  "y",     "los", "a",  "las",
                                                    "se",  "del", "con", "su",  "por",  "o",     "al",  "sus", "si",
                                                    "lo",  "le", "sin", "tras", "e",   "quien", "u",   "nos", "mis",
                                                    "me",  "te", "mi",  "tu",  "tus",  "les",   "os"};
    std::unordered_set<std::string> secondaryWords{"para",   "como",     "entre",    "pero",     "cuando", "sobre",  "desde",
                                                   "hacia",  "hasta",    "quienes",  "bajo",     "aunque", "donde",  "mientras",
                                                   "porque", "nuestros", "nuestra",  "nuestro",  "nuestras", "ante", "cuanto"};
    // A mark in this set does two things in phonemize(): it gives the function word before it full
    // stress, and it makes the next word start as if after silence.
    std::unordered_set<std::string> pauseMarks{",", ".", "!", "?", ";", ":", "—", "…", "(", ")", "«", "»", "\"", "“", "”"};
    std::unordered_set<std::string> attachLeft{",", ".", "!", "?", ";", ":", "…", ")", "»", "”"};
    std::unordered_set<std::string> attachRight{"¿", "¡", "(", "«", "“"};
    // Names are ordinary spellings that go through phonemizeWord(). The keys also define which
    // letters isAcronym() accepts, so accented vowels rule a word out.
    std::unordered_map<char32_t, std::string> letterNames{
        {U'a', "a"},   {U'b', "be"},  {U'c', "ce"},   {U'd', "de"},  {U'e', "e"},    {U'f', "efe"},  {U'g', "ge"},
        {U'h', "ache"}, {U'i', "i"},  {U'j', "jota"}, {U'k', "ka"},  {U'l', "ele"},  {U'm', "eme"},  {U'n', "ene"},
        {U'ñ', "eñe"}, {U'o', "o"},   {U'p', "pe"},   {U'q', "cu"},  {U'r', "ere"},  {U's', "ese"},  {U't', "te"},
        {U'u', "u"},   {U'v', "uve"}, {U'w', "uvedoble"}, {U'x', "equis"}, {U'y', "igriega"}, {U'z', "zeta"}};
};

const Tables& tables() {
    static const Tables t;  // thread-safe once-only initialisation
    return t;
}

bool isStressMark(char32_t c) { return c == primaryMark || c == secondaryMark; }

std::string stripStress(std::string_view s) { return romancetext::stripStressMarks(s); }

// True for an empty list, which is why foldForeign() tests for emptiness separately.
bool allSpanishLetters(const std::vector<char32_t>& scalars) {
    return std::all_of(scalars.begin(), scalars.end(), [](char32_t c) { return in(spanishLetters, c); });
}

SpanishG2P::Segment consonant(std::string phone) { return {std::move(phone), Kind::consonant, false}; }

}  // namespace

using Segment = SpanishG2P::Segment;

// Keeps Spanish letters, accents included, and reduces others to their base letter: "français"
// becomes "francais". A letter whose base is still outside the alphabet is dropped, so a word in
// another script can come back empty.
std::string SpanishG2P::foldForeign(std::string_view lowerWord) {
    const auto all = uc::scalars(lowerWord);
    if (allSpanishLetters(all)) return std::string(lowerWord);
    std::string out;
    for (const std::string& ch : uc::graphemes(lowerWord)) {
        const auto scalars = uc::scalars(ch);
        // Tested before decomposition, since ñ and á would otherwise lose the marks that decide
        // their sound and stress.
        if (scalars.size() == 1 && in(spanishLetters, scalars[0])) {
            out += ch;
            continue;
        }
        std::vector<char32_t> kept;
        for (char32_t c : uc::scalars(uc::nfd(ch)))
            if (!uc::isDiacritic(c)) kept.push_back(c);
        if (!kept.empty() && allSpanishLetters(kept)) out += uc::fromScalars(kept);
    }
    return out;
}

// Reads the letters left to right with up to two letters of lookahead. Plain i, u and ü leave here
// as glides for the time being, because whether they are full vowels depends on neighbours that
// syllabify() examines later. Accented vowels are vowels at once and carry the flag that fixes the
// stress.
std::vector<Segment> SpanishG2P::segment(const std::u32string& w) {
    std::vector<Segment> out;
    const std::size_t n = w.size();
    // Past the end this yields zero, which is in none of the letter sets, so lookahead needs no
    // separate bounds check.
    auto at = [&](std::size_t i) -> char32_t { return i < n ? w[i] : U'\0'; };
    std::size_t i = 0;
    while (i < n) {
        const char32_t c = w[i];
        const char32_t next = at(i + 1);
        const bool last = i + 1 == n;
        std::size_t consumed = 1;
        switch (c) {
            case U'a': case U'e': case U'o': out.push_back({uc::fromScalar(c), Kind::vowel, false}); break;
            case U'á': out.push_back({"a", Kind::vowel, true}); break;
            case U'é': out.push_back({"e", Kind::vowel, true}); break;
            case U'ó': out.push_back({"o", Kind::vowel, true}); break;
            case U'í': out.push_back({"i", Kind::vowel, true}); break;
            case U'ú': out.push_back({"u", Kind::vowel, true}); break;
            case U'i': out.push_back({"i", Kind::glide, false}); break;
            case U'u': case U'ü': out.push_back({"u", Kind::glide, false}); break;
            case U'y':
                // Makes "muy" come out as "muj". Without this case both letters would be glides,
                // syllabify() would promote the second, and the result would be "mwi".
                if (last && !out.empty() && out.back().phone == "u") {
                    out.back().kind = Kind::vowel;
                    out.push_back(consonant("j"));
                } else if (last) {
                    out.push_back({"i", Kind::glide, false});
                } else if (in(vowelLetters, next)) {
                    out.push_back(consonant("ʝ"));
                } else {
                    out.push_back({"i", Kind::glide, false});
                }
                break;
            case U'c':
                if (next == U'h') {
                    out.push_back(consonant("ʧ"));
                    consumed = 2;
                } else {
                    // A double c splits by itself: in "acción" the first c sees another c and
                    // gives k, the second sees i and gives θ.
                    out.push_back(consonant(in(frontVowels, next) && next ? "θ" : "k"));
                }
                break;
            case U'q':
                out.push_back(consonant("k"));
                if (next == U'u') consumed = 2;
                break;
            case U'g':
                // Final "ng" becomes a single ŋ by rewriting the n already emitted, so "parking"
                // has no ɡ at its end.
                if (last && !out.empty() && out.back().phone == "n") {
                    out.back().phone = "ŋ";
                } else if (next && in(frontVowels, next)) {
                    // The u in "gue" and "gui" is silent and skipped. In "gua" it stays as a
                    // glide, and so does ü in "güe", because only a plain u is tested.
                    out.push_back(consonant("x"));
                } else if (next == U'u' && at(i + 2) && in(frontVowels, at(i + 2))) {
                    out.push_back(consonant("ɡ"));
                    consumed = 2;
                } else {
                    out.push_back(consonant("ɡ"));
                }
                break;
            case U'j': out.push_back(consonant("x")); break;
            case U'h':
                // An h inside a word is silent but still leaves an empty consonant, which keeps
                // the vowels around it in separate syllables: the i of "prohibir" becomes a vowel
                // of its own instead of joining the o.
                if (i != 0 && !last) out.push_back(consonant(""));
                break;
            case U'l':
                if (next == U'l') {
                    out.push_back(consonant("ʎ"));
                    consumed = 2;
                } else {
                    out.push_back(consonant("l"));
                }
                break;
            case U'r':
                if (next == U'r') {
                    out.push_back(consonant("r"));
                    // A single r is trilled at the start of a word and after n, l or s, as in
                    // "honra"; elsewhere it is the tap ɾ. The test looks at the phone already
                    // emitted, not at the letter.
                    consumed = 2;
                } else if (i == 0 || (!out.empty() && (out.back().phone == "n" || out.back().phone == "l" ||
                                                       out.back().phone == "s"))) {
                    out.push_back(consonant("r"));
                } else {
                    out.push_back(consonant("ɾ"));
                }
                break;
            case U'ñ': out.push_back(consonant("ɲ")); break;
            case U'v': out.push_back(consonant("b")); break;
            case U'z': out.push_back(consonant("θ")); break;
            case U'x':
                // Two segments rather than one, so that syllabify() can split them: "taxi" divides
                // as tak-si.
                out.push_back(consonant("k"));
                out.push_back(consonant("s"));
                break;
            default: out.push_back(consonant(uc::fromScalar(c))); break;
        }
        i += consumed;
    }
    return out;
}

// Settles the glides, finds the nuclei, then shares out the consonants between them. It changes
// the kinds in s, so later steps must use this same vector. The syllables hold indices into s, and
// a word without a vowel yields nullopt.
std::optional<std::vector<SpanishG2P::Syllable>> SpanishG2P::syllabify(std::vector<Segment>& s) {
    const std::size_t n = s.size();
    if (n == 0) return std::nullopt;
    auto isC = [&](std::size_t k) { return s[k].kind == Kind::consonant; };
    // A glide with no vowel beside it has to carry the syllable itself: first at the start of a
    // word ("isla"), then after a consonant ("casi").
    if (s[0].kind == Kind::glide && (n == 1 || isC(1))) s[0].kind = Kind::vowel;
    for (std::size_t k = 1; k < n; ++k)
        if (s[k].kind == Kind::glide && isC(k - 1) && (k == n - 1 || isC(k + 1))) s[k].kind = Kind::vowel;
    // After l, r or ɾ a glide before a vowel becomes a vowel if the liquid opens the word, follows
    // a consonant or is the trill. "cliente" gives cli-en-te, while "serio" keeps its glide. The k
    // == 1 test must come first, or k - 2 would wrap around.
    for (std::size_t k = 1; k + 1 < n; ++k) {
        const std::string& before = s[k - 1].phone;
        if (s[k].kind == Kind::glide && s[k + 1].kind == Kind::vowel &&
            (before == "l" || before == "r" || before == "ɾ") && (k == 1 || isC(k - 2) || before == "r"))
            s[k].kind = Kind::vowel;
    }
    // Of two glides in a row the second becomes the vowel, as in "ciudad". This has to follow the
    // previous pass: in "triunfo" an earlier promotion of u would make that pass turn the i into a
    // vowel too, adding a syllable.
    if (n >= 2)
        for (std::size_t k = 1; k < n; ++k)
            if (s[k].kind == Kind::glide && s[k - 1].kind == Kind::glide) s[k].kind = Kind::vowel;

    std::vector<std::pair<int, int>> nuclei;  // [begin, end)
    for (std::size_t i = 0; i < n;) {
        if (isC(i)) {
            ++i;
            continue;
        }
        bool hasVowel = s[i].kind == Kind::vowel;
        std::size_t j = i + 1;
        // A nucleus takes in glides on both sides of its vowel but stops before a second vowel, so
        // "caer" has two nuclei and "buey" one.
        while (j < n && !isC(j)) {
            if (s[j].kind == Kind::vowel) {
                if (hasVowel) break;
                hasVowel = true;
            }
            ++j;
        }
        nuclei.emplace_back(static_cast<int>(i), static_cast<int>(j));
        i = j;
    }
    if (nuclei.empty()) return std::nullopt;

    const auto& clusters = tables().onsetClusters;
    std::vector<Syllable> out;
    int previousEnd = 0;
    for (std::size_t t = 0; t < nuclei.size(); ++t) {
        const auto [begin, end] = nuclei[t];
        Syllable syl;
        std::vector<int> c;
        for (int k = previousEnd; k < begin; ++k) c.push_back(k);
        // Consonants before the first nucleus all belong to its onset, and a lone consonant
        // between vowels opens the next syllable. The branch below therefore always has an earlier
        // syllable to give a coda to.
        if (t == 0 || c.size() < 2) {
            syl.onset = c;
        } else {
            const std::size_t m = c.size();
            // The last two consonants stay together only if they form a known cluster. "hombre"
            // splits as m|bɾ, "instante" as ns|t.
            const std::size_t onsetSize =
                clusters.count(s[static_cast<std::size_t>(c[m - 2])].phone + s[static_cast<std::size_t>(c[m - 1])].phone) ? 2 : 1;
            syl.onset.assign(c.end() - static_cast<std::ptrdiff_t>(onsetSize), c.end());
            out.back().coda.assign(c.begin(), c.end() - static_cast<std::ptrdiff_t>(onsetSize));
        }
        for (int k = begin; k < end; ++k) syl.nucleus.push_back(k);
        out.push_back(std::move(syl));
        previousEnd = end;
    }
    for (int k = previousEnd; k < static_cast<int>(n); ++k) out.back().coda.push_back(k);
    return out;
}

// A written accent wins. Otherwise words ending in a vowel, n or s are stressed on the second-last
// syllable and the others on the last, so "estoy" is stressed at its end. At least one syllable is
// required, and the single-syllable return keeps the subtraction from going negative.
int SpanishG2P::stressedSyllable(std::string_view lowerWord, const std::vector<Segment>& segments,
                                 const std::vector<Syllable>& syllables) {
    for (std::size_t k = 0; k < syllables.size(); ++k)
        for (int i : syllables[k].nucleus)
            if (segments[static_cast<std::size_t>(i)].accented) return static_cast<int>(k);
    if (syllables.size() == 1) return 0;
    const auto scalars = uc::scalars(lowerWord);
    const bool penultimate = !scalars.empty() && in(U"aeiouns", scalars.back());
    return static_cast<int>(syllables.size()) - (penultimate ? 2 : 1);
}

// Returns the nucleus in two parts, split where a stress mark belongs: "tiene" gives "j" and "e"
// for its first syllable, so the mark lands directly before the vowel.
std::pair<std::string, std::string> SpanishG2P::nucleus(const Syllable& syllable, const std::vector<Segment>& segments) {
    std::vector<std::string> written;
    std::vector<const Segment*> n;
    for (int i : syllable.nucleus) {
        const Segment& seg = segments[static_cast<std::size_t>(i)];
        n.push_back(&seg);
        written.push_back(seg.kind == Kind::glide ? (seg.phone == "i" ? "j" : "w") : seg.phone);
    }
    auto join = [&](std::size_t from, std::size_t to) {
        std::string out;
        for (std::size_t i = from; i < to; ++i) out += written[i];
        return out;
    };
    const std::size_t m = n.size();
    // A vowel and closing glide found in the table are replaced as a unit, and what precedes them
    // stays in the first part: "buey" gives "w" and "A".
    if (m >= 2 && n[m - 1]->kind == Kind::glide && n[m - 2]->kind == Kind::vowel) {
        const auto& table = tables().fallingDiphthongs;
        if (const auto it = table.find(n[m - 2]->phone + n[m - 1]->phone); it != table.end())
            return {join(0, m - 2), it->second};
    }
    std::size_t v = m == 0 ? 0 : m - 1;
    for (std::size_t i = 0; i < m; ++i)
        if (n[i]->kind == Kind::vowel) {
            v = i;
            break;
        }
    return {join(0, v), join(v, m)};
}

// Applies the letter rules to one word. With no vowel to stress, as in "pst", the phones are
// simply run together; a word that folds to nothing gives an empty string.
std::string SpanishG2P::phonemizeWord(std::string_view word, Stress stress) {
    const std::string w = uc::toLower(uc::nfc(word));
    // Adverbs in -mente keep the stress of their stem as well: "claramente" becomes
    // "klˈaɾamˈente". The length test demands at least two letters of stem, and cutting five bytes
    // is right because the ending is ASCII.
    if (stress == Stress::primary && endsWith(w, "mente") && uc::graphemeCount(w) >= 7)
        return phonemizeWord(std::string_view(w).substr(0, w.size() - 5), Stress::primary) + "mˈente";
    const auto folded = uc::scalars(foldForeign(w));
    std::vector<Segment> segs = segment(std::u32string(folded.begin(), folded.end()));
    const auto syllables = syllabify(segs);
    std::string out;
    if (!syllables) {
        for (const auto& s : segs) out += s.phone;
        return out;
    }
    const int stressed = stressedSyllable(w, segs, *syllables);
    for (std::size_t k = 0; k < syllables->size(); ++k) {
        const Syllable& syl = (*syllables)[k];
        for (int i : syl.onset) out += segs[static_cast<std::size_t>(i)].phone;
        auto [glides, core] = nucleus(syl, segs);
        out += glides;
        const int kk = static_cast<int>(k);
        if (kk == stressed) {
            if (stress == Stress::primary) {
                out += primaryMarkUtf8;
                const bool nextHasOnset = k + 1 < syllables->size() && !(*syllables)[k + 1].onset.empty();
                // A stressed e opens to ɛ when n and a further consonant follow, in the same coda
                // or the next onset: "cuenta" gives "kwˈɛnta", but "bien" keeps its e.
                if (core == "e" && !syl.coda.empty() && segs[static_cast<std::size_t>(syl.coda[0])].phone == "n" &&
                    (syl.coda.size() > 1 || nextHasOnset))
                    core = "ɛ";
            } else if (stress == Stress::secondary) {
                out += secondaryMarkUtf8;
            }
        } else if (stress == Stress::primary && kk < stressed - 1 && kk % 2 == 0) {
            out += secondaryMarkUtf8;
        }
        out += core;
        for (int i : syl.coda) out += segs[static_cast<std::size_t>(i)].phone;
    }
    return out;
}

// Gathers letters into words and makes each other visible character its own token. Spaces, digits
// and underscores end a word but leave no token, so a number still written in digits is not
// spoken.
std::vector<SpanishG2P::Token> SpanishG2P::tokenize(std::string_view text) {
    std::vector<Token> out;
    std::string pending;
    for (const std::string& ch : uc::graphemes(text)) {
        const char32_t first = uc::scalars(ch).front();
        if (uc::isLetter(first)) {
            pending += ch;
            continue;
        }
        if (!pending.empty()) out.push_back({std::move(pending), true});
        // A moved-from string has no guaranteed content, so it is emptied explicitly before the
        // next word.
        pending.clear();
        if (uc::isWhitespaceOrNewline(first) || uc::isNumber(first) || ch == "_") continue;
        out.push_back({ch, false});
    }
    if (!pending.empty()) out.push_back({std::move(pending), true});
    return out;
}

// Accepts capitals that cannot be read as a word: up to five letters with no vowel or y, such as
// "DVD". "ONU" is left to the normal rules, and so are the one-letter words "A", "O" and "Y".
bool SpanishG2P::isAcronym(std::string_view word) {
    const std::string upper = uc::toUpper(word);
    const std::string lower = uc::toLower(word);
    if (upper != word || lower == word) return false;
    const auto scalars = uc::scalars(lower);
    const auto& names = tables().letterNames;
    for (char32_t c : scalars)
        if (!names.count(c)) return false;
    if (scalars.size() == 1) return !in(U"aeiouy", scalars[0]);
    if (scalars.size() > 5) return false;
    return std::none_of(scalars.begin(), scalars.end(), [](char32_t c) { return in(vowelLetters, c) || c == U'y'; });
}

std::string SpanishG2P::spell(std::string_view word) {
    std::vector<std::string> parts;
    const auto& names = tables().letterNames;
    for (char32_t c : uc::scalars(uc::toLower(word)))
        if (const auto it = names.find(c); it != names.end()) parts.push_back(phonemizeWord(it->second, Stress::primary));
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Only the last letter name keeps its primary stress, so the whole reads as one word:
        // "dvd" gives "dˌeˌubedˈe".
        if (i + 1 < parts.size()) replaceAll(parts[i], primaryMarkUtf8, secondaryMarkUtf8);
        out += parts[i];
    }
    return out;
}

// Adjusts consonants to their neighbours. previous is the last phone of the word before, or empty
// after a pause. With firstPhoneOnly, used for lexicon entries, just the first phone is adapted
// and the rest of the entry is kept as given.
std::string SpanishG2P::applyAllophones(std::string_view phonemes, std::optional<char32_t> previous, bool firstPhoneOnly) {
    const auto s = uc::scalars(phonemes);
    std::u32string out;
    out.reserve(s.size() + 2);
    std::optional<char32_t> p = previous;
    bool handled = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char32_t c = s[i];
        if (isStressMark(c) || (firstPhoneOnly && handled)) {
            out += c;
            continue;
        }
        // Stress marks are skipped when looking ahead, since they stand between a consonant and
        // the vowel that softens it.
        std::optional<char32_t> next;
        for (std::size_t j = i + 1; j < s.size(); ++j)
            if (!isStressMark(s[j])) {
                next = s[j];
                break;
            }
        // After a pause or a nasal b, d and ɡ stay hard. Otherwise d and ɡ soften only before a
        // vowel, glide or liquid, while b softens everywhere except before t. "dedo" after a pause
        // thus becomes "dˈeðo".
        const bool stop = !p || in(nasals, *p);
        const bool opens = next && (in(vocalicPhones, *next) || in(U"ɾlwjr", *next));
        std::u32string r(1, c);
        if (c == U'b' && !stop && (!next || *next != U't')) r = U"β";
        else if (c == U'd' && opens && !stop) r = U"ð";
        else if (c == U'ɡ' && opens && !stop) r = U"ɣ";
        else if (c == U'n' && next && in(U"bpf", *next)) r = U"m";
        else if (c == U'n' && next && (*next == U'ɡ' || *next == U'x')) r = U"ŋ";
        else if (c == U'p' && next && *next == U't') r = U"pː";
        out += r;
        p = r.back();
        handled = true;
    }
    return uc::fromScalars(std::vector<char32_t>(out.begin(), out.end()));
}

// Works in three passes: classify the tokens, produce phonemes, join the result. Composing the
// characters first matters because the tables and letter sets hold precomposed letters.
std::string SpanishG2P::phonemize(std::string_view input, const RaveziVudLexicon& lexicon) {
    std::string text = uc::nfc(input);
    replaceAll(text, "«", "“");
    replaceAll(text, "»", "”");
    std::replace(text.begin(), text.end(), '\'', ' ');
    const auto tokens = tokenize(text);
    const Tables& t = tables();

    enum class ItemKind { word, acronym, punctuation };
    struct Item {
        ItemKind kind;
        std::string text;     // lower-cased word, or the mark
        std::string written;  // the word as written, for the case-sensitive entries
        Stress stress;
    };
    std::vector<Item> items;
    items.reserve(tokens.size());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        const Token& tok = tokens[i];
        if (!tok.isWord) {
            items.push_back({ItemKind::punctuation, tok.text, tok.text, Stress::primary});
            continue;
        }
        std::string lower = uc::toLower(tok.text);
        Stress stress = t.unstressedWords.count(lower) ? Stress::none
                        : t.secondaryWords.count(lower) ? Stress::secondary
                                                        : Stress::primary;
        // The end of the text counts as a full stop. A function word before a pause gets full
        // stress, as "sin" does in "¿con o sin?", and so also becomes eligible for the lexicon
        // below.
        const std::string nextText = i + 1 < tokens.size() ? tokens[i + 1].text : ".";
        if (stress != Stress::primary && t.pauseMarks.count(nextText)) stress = Stress::primary;
        // Acronyms are recognised from the written form, because the lower-cased one no longer
        // shows the capitals.
        items.push_back({isAcronym(tok.text) ? ItemKind::acronym : ItemKind::word, std::move(lower), tok.text, stress});
    }

    std::vector<std::pair<bool, std::string>> output;
    output.reserve(items.size());
    // Last phone spoken since the latest pause. Marks that are not pauses, such as "¿", leave it
    // in place.
    std::optional<char32_t> previous;
    for (const Item& item : items) {
        if (item.kind == ItemKind::punctuation) {
            output.emplace_back(false, item.text);
            if (t.pauseMarks.count(item.text)) previous.reset();
            continue;
        }
        std::string phonemes;
        bool fromLexicon = false;
        if (item.kind == ItemKind::acronym) {
            phonemes = spell(item.text);
        } else {
            // Only fully stressed words are looked up, first as written and then lower-cased.
            // Weaker ones go through the rules, which can apply the reduced stress.
            if (item.stress == Stress::primary) {
                if (const auto it = lexicon.caseSensitive().find(item.written); it != lexicon.caseSensitive().end()) {
                    phonemes = it->second;
                    fromLexicon = true;
                } else if (const auto lo = lexicon.lower().find(item.text); lo != lexicon.lower().end()) {
                    phonemes = lo->second;
                    fromLexicon = true;
                }
            }
            // The word "y" is fixed as a bare "i"; before a pause the rules would put a stress
            // mark on it.
            if (!fromLexicon) phonemes = item.text == "y" ? std::string("i") : phonemizeWord(item.text, item.stress);
        }
        std::string v = applyAllophones(phonemes, previous, fromLexicon);
        const std::string bare = stripStress(v);
        // The end of the previous word can be settled only now that the next sound is known: "en
        // paz" becomes "em pˈaθ". This needs two words in direct succession, so any mark between
        // them prevents it.
        if (previous && !output.empty() && output.back().first && !bare.empty()) {
            std::string& w = output.back().second;
            const char32_t f = uc::scalars(bare).front();
            if (endsWith(w, "n") && (f == U'p' || f == U'b')) w.back() = 'm';
            else if (endsWith(w, "n") && (f == U'ɡ' || f == U'x')) w.replace(w.size() - 1, 1, "ŋ");
            else if (endsWith(w, "d") && in(U"aeiou", f)) w.replace(w.size() - 1, 1, "ð");
        }
        output.emplace_back(true, std::move(v));
        // A word that produced no phones leaves the context of its predecessor in force.
        if (!bare.empty()) previous = uc::scalars(bare).back();
    }

    std::string line;
    for (const auto& [isWord, s] : output) {
        if (isWord) {
            line += s;
            // Each word brings its own trailing space, which a closing mark removes again and an
            // opening mark never adds: "¿", "sˈi" and "?" join to "¿sˈi?". Marks in neither set,
            // such as a dash or straight quote, keep a space on both sides.
            line += ' ';
        } else if (t.attachLeft.count(s)) {
            while (!line.empty() && line.back() == ' ') line.pop_back();
            line += s;
            line += ' ';
        } else if (t.attachRight.count(s)) {
            line += s;
        } else {
            line += s;
            line += ' ';
        }
    }
    const auto first = line.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return line.substr(first, line.find_last_not_of(" \t") - first + 1);
}

}  // namespace zuruduve
