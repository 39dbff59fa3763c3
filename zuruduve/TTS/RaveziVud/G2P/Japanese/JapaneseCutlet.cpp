/*
 * Turns Japanese text into a phoneme string. phonemize drives the work: wordsOf replaces digit
 * runs with kana readings and tokenizes the result, each word's reading is folded to hiragana, and
 * romajiTokens joins words that together form a dictionary entry and maps every joined word
 * through romajiWord, singleMapping and the kana table. Spacing is decided per token from brackets
 * and punctuation, then cleaned up in a fixed order: runs of spaces, parentheses, glottal stops.
 * The only state kept here is constant tables, built on first use, and folding has to come before
 * mapping because the table's keys are hiragana.
 */
#include "zuruduve/TTS/RaveziVud/G2P/Japanese/JapaneseCutlet.hpp"

#include <algorithm>
#include <array>

#include "platform/system/Unicode.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Japanese/JapaneseNumberReader.hpp"

namespace zuruduve {

namespace uc = platform::system::unicode;

namespace {

// Compared with the charType values the tokenizer hands back, so these numbers have to agree with
// it. phonemize also assigns kHiragana to words of other scripts, where it means that the hiragana
// reading is to be used.
constexpr std::int64_t kSymbol = 3;
constexpr std::int64_t kHiragana = 6;
constexpr std::int64_t kKatakana = 7;

const std::string kSmallTsu = "っ";

// A linear scan, enough for the handful of entries in each set. It compares whole UTF-8 strings,
// so callers pass one grapheme or a complete surface.
template <std::size_t N>
bool isOneOf(std::string_view c, const std::array<std::string_view, N>& set) {
    return std::find(set.begin(), set.end(), c) != set.end();
}

// Small kana that replace the vowel of the kana before them. The small っ is left out because
// singleMapping gives it a sound of its own.
constexpr std::array<std::string_view, 8> kSutegana = {"ゃ", "ゅ", "ょ", "ぁ", "ぃ", "ぅ", "ぇ", "ぉ"};
// Brackets are tested by surface and by phonemes, because 「 maps to a quotation mark that the
// phoneme list lacks, while （ and 《 both arrive as "(". The parentheses become « and » only at the
// end of phonemize, after these tests.
constexpr std::array<std::string_view, 3> kOpeningSurfaces = {"「", "『", "«"};
constexpr std::array<std::string_view, 2> kOpeningPhonemes = {"(", "["};
constexpr std::array<std::string_view, 3> kClosingSurfaces = {"」", "』", "»"};
constexpr std::array<std::string_view, 7> kClosingPhonemes = {"]", ")", ".", ",", "?", "!", ":"};
// Marks after which a space before ʔ stays, and characters before which a space after it stays.
constexpr std::array<std::string_view, 11> kKeepSpaceAfter = {"!", "\"", ",", ".", ":", ";",
                                                              "?", "»", "—", "…", "”"};
constexpr std::array<std::string_view, 3> kKeepSpaceBefore = {"\"", "«", "“"};

// These small katakana lie outside the range katakanaToHiragana shifts and have no entry in the
// kana table, so without this replacement they would produce no sound.
const std::unordered_map<std::string, std::string>& phoneticExtensions() {
    static const std::unordered_map<std::string, std::string> m = {
        {"ㇰ", "ク"}, {"ㇱ", "シ"}, {"ㇲ", "ス"}, {"ㇳ", "ト"}, {"ㇴ", "ヌ"}, {"ㇵ", "ハ"}, {"ㇶ", "ヒ"}, {"ㇷ", "フ"},
        {"ㇸ", "ヘ"}, {"ㇹ", "ホ"}, {"ㇺ", "ム"}, {"ㇻ", "ラ"}, {"ㇼ", "リ"}, {"ㇽ", "ル"}, {"ㇾ", "レ"}, {"ㇿ", "ロ"},
    };
    return m;
}

// Null means that the key is absent, which differs from an entry whose value is empty, such as the
// lone voicing marks. The pointer refers into a static table and stays valid.
const std::string* lookup(const std::string& key) {
    const auto& t = JapaneseCutlet::kanaTable();
    const auto it = t.find(key);
    return it == t.end() ? nullptr : &it->second;
}

// For callers that treat a missing key and an empty entry alike.
std::string entryOf(const std::string& key) {
    const std::string* e = lookup(key);
    return e ? *e : std::string();
}

bool isAsciiDigit(const std::string& c) { return c.size() == 1 && c[0] >= '0' && c[0] <= '9'; }

bool isSingleAscii(const std::string& c) { return c.size() == 1 && static_cast<unsigned char>(c[0]) < 0x80; }

// The digit run starting at `i` (with grouping commas and one decimal
// point); `i` moves past it.
std::string digitRun(const std::vector<std::string>& cs, std::size_t& i) {
    // Checks the bound itself, so the look-ahead below may ask for positions past the end.
    const auto digitAt = [&](std::size_t k) { return k < cs.size() && isAsciiDigit(cs[k]); };
    std::string run;
    // A comma belongs to the number only when exactly three digits follow it and no point has been
    // seen: "1,234.5" is one run, but "1,2345" stops after "1". A second point also ends the run,
    // so "1.2.3" gives "1.2". normalizedSegments calls this only at a digit, which guarantees that
    // `i` advances and its loop ends.
    bool point = false;
    while (i < cs.size()) {
        if (digitAt(i)) {
            run += cs[i++];
        } else if (cs[i] == "," && !point && digitAt(i + 1) && digitAt(i + 2) && digitAt(i + 3) && !digitAt(i + 4)) {
            run += cs[i++];
        } else if (cs[i] == "." && !point && digitAt(i + 1)) {
            point = true;
            run += cs[i++];
        } else {
            break;
        }
    }
    return run;
}

}  // namespace

// ---- Word set ----------------------------------------------------------------

JapaneseCutlet::WordSet::WordSet(platform::system::KeyedStringSet entries) {
    // The size is read first because extraction empties the source set as the loop runs.
    entries_.reserve(entries.size());
    for (auto it = entries.begin(); it != entries.end();) {
        // The iterator steps on before extract, which invalidates the one it is given. Extracting
        // the node makes its string mutable, so it can be moved instead of copied.
        auto node = entries.extract(it++);
        // Measured in bytes and before the string is moved away. romajiTokens uses it to bound its
        // search, so it must never be smaller than the longest entry.
        longest_ = std::max(longest_, node.value().size());
        entries_.insert(std::move(node.value()));
    }
}

bool JapaneseCutlet::WordSet::contains(std::string_view text) const { return entries_.find(text) != entries_.end(); }

// ---- Tables --------------------------------------------------------------------

const std::unordered_map<std::string, std::string>& JapaneseCutlet::kanaTable() {
    // Keys are single hiragana, a kana with a small kana after it, or punctuation. Katakana is
    // folded before lookup; ヷ, ヸ, ヹ and ヺ appear as they are because they lie above the folded
    // range. In singleMapping a two-kana key wins over its separate parts.
    static const std::unordered_map<std::string, std::string> t = {
        {"ぁ", "a"},
        {"あ", "a"},
        {"ぃ", "i"},
        {"い", "i"},
        {"ぅ", "ɯ"},
        {"う", "ɯ"},
        {"ぇ", "e"},
        {"え", "e"},
        {"ぉ", "o"},
        {"お", "o"},
        {"か", "ka"},
        {"が", "ɡa"},
        {"き", "kʲi"},
        {"ぎ", "ɡʲi"},
        {"く", "kɯ"},
        {"ぐ", "ɡɯ"},
        {"け", "ke"},
        {"げ", "ɡe"},
        {"こ", "ko"},
        {"ご", "ɡo"},
        {"さ", "sa"},
        {"ざ", "ʣa"},
        {"し", "ɕi"},
        {"じ", "ʥi"},
        {"す", "sɨ"},
        {"ず", "zɨ"},
        {"せ", "se"},
        {"ぜ", "ʣe"},
        {"そ", "so"},
        {"ぞ", "ʣo"},
        {"た", "ta"},
        {"だ", "da"},
        {"ち", "ʨi"},
        {"ぢ", "ʥi"},
        {"つ", "ʦɨ"},
        {"づ", "zɨ"},
        {"て", "te"},
        {"で", "de"},
        {"と", "to"},
        {"ど", "do"},
        {"な", "na"},
        {"に", "ɲi"},
        {"ぬ", "nɯ"},
        {"ね", "ne"},
        {"の", "no"},
        {"は", "ha"},
        {"ば", "ba"},
        {"ぱ", "pa"},
        {"ひ", "çi"},
        {"び", "bʲi"},
        {"ぴ", "pʲi"},
        {"ふ", "ɸɯ"},
        {"ぶ", "bɯ"},
        {"ぷ", "pɯ"},
        {"へ", "he"},
        {"べ", "be"},
        {"ぺ", "pe"},
        {"ほ", "ho"},
        {"ぼ", "bo"},
        {"ぽ", "po"},
        {"ま", "ma"},
        {"み", "mʲi"},
        {"む", "mɯ"},
        {"め", "me"},
        {"も", "mo"},
        {"ゃ", "ja"},
        {"や", "ja"},
        {"ゅ", "jɯ"},
        {"ゆ", "jɯ"},
        {"ょ", "jo"},
        {"よ", "jo"},
        {"ら", "ɾa"},
        {"り", "ɾʲi"},
        {"る", "ɾɯ"},
        {"れ", "ɾe"},
        {"ろ", "ɾo"},
        {"ゎ", "βa"},
        {"わ", "βa"},
        {"ゐ", "i"},
        {"ゑ", "e"},
        {"を", "o"},
        {"ゔ", "vɯ"},
        {"ゕ", "ka"},
        {"ゖ", "ke"},
        {"ヷ", "va"},
        {"ヸ", "vʲi"},
        {"ヹ", "ve"},
        {"ヺ", "vo"},
        {"いぇ", "je"},
        {"うぃ", "βi"},
        {"うぇ", "βe"},
        {"うぉ", "βo"},
        {"きぇ", "kʲe"},
        {"きゃ", "kʲa"},
        {"きゅ", "kʲɨ"},
        {"きょ", "kʲo"},
        {"ぎゃ", "ɡʲa"},
        {"ぎゅ", "ɡʲɨ"},
        {"ぎょ", "ɡʲo"},
        {"くぁ", "kᵝa"},
        {"くぃ", "kᵝi"},
        {"くぇ", "kᵝe"},
        {"くぉ", "kᵝo"},
        {"ぐぁ", "ɡᵝa"},
        {"ぐぃ", "ɡᵝi"},
        {"ぐぇ", "ɡᵝe"},
        {"ぐぉ", "ɡᵝo"},
        {"しぇ", "ɕe"},
        {"しゃ", "ɕa"},
        {"しゅ", "ɕɨ"},
        {"しょ", "ɕo"},
        {"じぇ", "ʥe"},
        {"じゃ", "ʥa"},
        {"じゅ", "ʥɨ"},
        {"じょ", "ʥo"},
        {"ちぇ", "ʨe"},
        {"ちゃ", "ʨa"},
        {"ちゅ", "ʨɨ"},
        {"ちょ", "ʨo"},
        {"ぢゃ", "ʥa"},
        {"ぢゅ", "ʥɨ"},
        {"ぢょ", "ʥo"},
        {"つぁ", "ʦa"},
        {"つぃ", "ʦʲi"},
        {"つぇ", "ʦe"},
        {"つぉ", "ʦo"},
        {"てぃ", "tʲi"},
        {"てゅ", "tʲɨ"},
        {"でぃ", "dʲi"},
        {"でゅ", "dʲɨ"},
        {"とぅ", "tɯ"},
        {"どぅ", "dɯ"},
        {"にぇ", "ɲe"},
        {"にゃ", "ɲa"},
        {"にゅ", "ɲɨ"},
        {"にょ", "ɲo"},
        {"ひぇ", "çe"},
        {"ひゃ", "ça"},
        {"ひゅ", "çɨ"},
        {"ひょ", "ço"},
        {"びゃ", "bʲa"},
        {"びゅ", "bʲɨ"},
        {"びょ", "bʲo"},
        {"ぴゃ", "pʲa"},
        {"ぴゅ", "pʲɨ"},
        {"ぴょ", "pʲo"},
        {"ふぁ", "ɸa"},
        {"ふぃ", "ɸʲi"},
        {"ふぇ", "ɸe"},
        {"ふぉ", "ɸo"},
        {"ふゅ", "ɸʲɨ"},
        {"ふょ", "ɸʲo"},
        {"みゃ", "mʲa"},
        {"みゅ", "mʲɨ"},
        {"みょ", "mʲo"},
        {"りゃ", "ɾʲa"},
        {"りゅ", "ɾʲɨ"},
        {"りょ", "ɾʲo"},
        {"ゔぁ", "va"},
        {"ゔぃ", "vʲi"},
        {"ゔぇ", "ve"},
        {"ゔぉ", "vo"},
        {"ゔゅ", "bʲɨ"},
        {"ゔょ", "bʲo"},
        {"。", "."},
        {"、", ","},
        {"？", "?"},
        {"！", "!"},
        {"「", "“"},
        {"」", "”"},
        {"『", "“"},
        {"』", "”"},
        {"：", ":"},
        {"；", ";"},
        {"（", "("},
        {"）", ")"},
        {"《", "("},
        {"》", ")"},
        {"【", "["},
        {"】", "]"},
        {"・", " "},
        {"，", ","},
        {"～", "—"},
        {"〜", "—"},
        {"—", "—"},
        {"«", "“"},
        {"»", "”"},
        {"゚", ""},
        {"゙", ""}
    };
    return t;
}

std::optional<std::string> JapaneseCutlet::addDakuten(const std::string& character) {
    // Pairs the two strings by position, so they must hold the same number of graphemes in the
    // same order. Kana that are already voiced, or have no partner here, give nullopt.
    static const std::unordered_map<std::string, std::string> voiced = [] {
        const auto plain = uc::graphemes("かきくけこさしすせそたちつてとはひふへほ");
        const auto withMark = uc::graphemes("がぎぐげござじずぜぞだぢづでどばびぶべぼ");
        std::unordered_map<std::string, std::string> m;
        for (std::size_t i = 0; i < plain.size(); ++i) m.emplace(plain[i], withMark[i]);
        return m;
    }();
    const auto it = voiced.find(character);
    if (it == voiced.end()) return std::nullopt;
    return it->second;
}

// ---- Text folding --------------------------------------------------------------

std::string JapaneseCutlet::foldingHalfWidthForms(const std::string& text) {
    const std::vector<char32_t> scalars = uc::scalars(text);
    // Consecutive half-width characters are collected and normalised together, so that a base and
    // its separate voicing mark compose: ｶ followed by ﾞ becomes ガ. All other text stays
    // unnormalised.
    std::string out, pending;
    out.reserve(text.size());
    for (std::size_t i = 0; i < scalars.size(); ++i) {
        const char32_t c = scalars[i];
        if (c >= 0xFF61 && c <= 0xFF9F) {
            pending += uc::fromScalar(c);
            continue;
        }
        if (!pending.empty()) {
            out += uc::nfkc(pending);
            pending.clear();
        }
        // Before a digit the full-width tilde becomes a wave dash, which NFKC leaves alone; the
        // tilde itself would turn into an ASCII "~".
        if (c == 0xFF5E && i + 1 < scalars.size() && uc::isDecimalDigit(scalars[i + 1])) out += "\u301C";
        else out += uc::fromScalar(c);
    }
    if (!pending.empty()) out += uc::nfkc(pending);
    return out;
}

bool JapaneseCutlet::isDecimalDigit(const std::string& character) {
    // A grapheme of several scalars, such as a digit with a combining mark, does not count, nor
    // does an empty string.
    const std::vector<char32_t> s = uc::scalars(character);
    return s.size() == 1 && uc::isDecimalDigit(s[0]);
}

std::string JapaneseCutlet::katakanaToHiragana(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    // The two blocks run parallel, 0x60 apart: ア U+30A2 becomes あ U+3042. The long mark ー and the
    // iteration marks ヽ and ヾ lie past the range and stay unchanged.
    for (char32_t c : uc::scalars(text)) out += uc::fromScalar(c >= 0x30A1 && c <= 0x30F6 ? c - 0x60 : c);
    return out;
}

std::vector<JapaneseCutlet::Segment> JapaneseCutlet::normalizedSegments(const std::string& text) {
    const std::vector<std::string> cs = uc::graphemes(text);
    std::string first;
    first.reserve(text.size());
    for (std::size_t i = 0; i < cs.size(); ++i) {
        const std::string& c = cs[i];
        // Has to run before NFKC, which would fold U+FF5E to "~". "3〜5" becomes "3から5" and later
        // splits into a number, から and a number. A dash with no digit after it is kept.
        if ((c == "\u301C" || c == "\uFF5E") && i + 1 < cs.size() && isDecimalDigit(cs[i + 1])) {
            first += "から";
        } else if (const auto it = phoneticExtensions().find(c); it != phoneticExtensions().end()) {
            first += it->second;
        } else {
            first += c;
        }
    }
    // NFKC turns full-width digits into ASCII, so the digit test below catches １２ as well as 12.
    // It can also compose or expand characters, hence the second split into graphemes.
    const std::vector<std::string> folded = uc::graphemes(uc::nfkc(first));
    std::vector<Segment> out;
    std::string pending;
    for (std::size_t i = 0; i < folded.size();) {
        if (isAsciiDigit(folded[i])) {
            if (!pending.empty()) out.push_back({std::move(pending), false});
            // A moved-from string has an unspecified value, so it is cleared before it is filled
            // again.
            pending.clear();
            out.push_back({JapaneseNumberReader::hiragana(digitRun(folded, i)), true});
        } else {
            pending += folded[i++];
        }
    }
    if (!pending.empty()) out.push_back({std::move(pending), false});
    return out;
}

// Puts a space before each number reading, which gives the same text that wordsOf hands to the
// tokenizer. A change to the spacing in one has to be made in the other.
std::string JapaneseCutlet::normalize(const std::string& text) {
    std::string out;
    for (const Segment& s : normalizedSegments(text)) {
        if (s.isNumber) out += ' ';
        out += s.text;
    }
    return out;
}

std::vector<JapaneseTokenizer::Word> JapaneseCutlet::wordsOf(const std::string& text, const JapaneseTokenizer& tokenizer) {
    // The normalised text tokenized whole, each reading one ready word: the
    // dictionary could cut it into unrelated words (さんじ|ゅうよん) or read
    // its は as a particle, while the words around it still see their context.
    std::string normalized;
    std::vector<JapaneseTokenizer::ReadyWord> ready;
    for (Segment& s : normalizedSegments(text)) {
        if (!s.isNumber) {
            normalized += s.text;
            continue;
        }
        normalized += ' ';
        JapaneseTokenizer::ReadyWord r;
        // Offset and length count bytes of the normalised text. The offset is taken after the
        // space is appended, so the ready word covers the reading alone.
        r.offset = normalized.size();
        r.length = s.text.size();
        normalized += s.text;
        r.word.pron = s.text;
        r.word.kana = s.text;
        // Moved last, because the length, the appended text and both readings are taken from the
        // same string.
        r.word.surface = std::move(s.text);
        // With this type phonemize takes the hiragana path whether or not the word is flagged as
        // unknown.
        r.word.charType = kHiragana;
        ready.push_back(std::move(r));
    }
    return tokenizer.tokenize(normalized, ready);
}

// ---- Readings ------------------------------------------------------------------

std::string JapaneseCutlet::singleMapping(const std::optional<std::string>& previous, const std::string& current,
                                          const std::optional<std::string>& next) {
    const std::string& c = current;
    if (c == "ゝ" || c == "ヽ") return previous.value_or(std::string());
    // Repeats the previous kana in voiced form: after か it gives the phonemes of が. With nothing
    // before it, or a kana that has no voiced partner, it is silent.
    if (c == "ゞ") {
        if (!previous) return {};
        const auto voiced = addDakuten(*previous);
        return voiced ? entryOf(*voiced) : std::string();
    }
    if (c == "〃" || c == "々") return {};
    // A pair is sounded at its second kana and the first stays silent. For きゃ, き finds the pair
    // ahead and returns nothing, then ゃ finds it behind and returns "kʲa". No key begins with a
    // small kana, so pairs cannot overlap.
    if (previous) {
        if (const std::string* e = lookup(*previous + c)) return *e;
    }
    if (next && lookup(c + *next)) return {};
    // The table has no entry for this pair, so one is built: the last grapheme of the kana's own
    // phonemes, its vowel, is dropped and the small kana's sound added. てぁ gives "te" without "e",
    // plus "a", so "ta".
    if (next && isOneOf(*next, kSutegana)) {
        if (c == kSmallTsu) return {};
        std::vector<std::string> own = uc::graphemes(entryOf(c));
        // A character the table lacks has no phonemes, and pop_back on an empty vector is
        // undefined.
        if (!own.empty()) own.pop_back();
        std::string out;
        for (const std::string& g : own) out += g;
        return out + entryOf(*next);
    }
    // After another kana, its sound has already been emitted by the pair or substitution step
    // above.
    if (isOneOf(c, kSutegana)) return {};
    if (c == "ー") return "\u02D0";
    if (c == kSmallTsu) return "\u0294";
    // Takes its place of articulation from the first phoneme of the next kana: "m" before ば, "ŋ"
    // before か, "ɲ" before に or ち, "n" before た. Before a vowel, at the end of the word or before
    // an unmapped character it is "ɴ".
    if (c == "ん") {
        const std::string following = next ? entryOf(*next) : std::string();
        // Also guards the front() call below, which needs at least one grapheme.
        if (following.empty()) return "\u0274";
        const std::string f = uc::graphemes(following).front();
        if (f == "m" || f == "p" || f == "b") return "m";
        if (f == "k" || f == "\u0261") return "\u014B";
        if (f == "\u0272" || f == "\u02A8" || f == "\u02A5") return "\u0272";
        if (f == "n" || f == "t" || f == "d" || f == "\u027E" || f == "z") return "n";
        return "\u0274";
    }
    return entryOf(c);
}

std::string JapaneseCutlet::romajiWord(const Word& word) {
    const std::vector<std::string> cs = uc::graphemes(word.surface);
    // Latin text and ASCII punctuation pass through as written, whatever reading the word carries.
    // An empty surface also ends here.
    if (std::all_of(cs.begin(), cs.end(), isSingleAscii)) return word.surface;
    std::string out;
    if (word.charType == kSymbol) {
        for (const std::string& c : cs) {
            // A symbol the table lacks is kept as it stands, whereas an unmapped character in a
            // kana reading is dropped.
            const std::string* e = lookup(c);
            out += e ? *e : c;
        }
        return out;
    }
    // phonemize keeps a type other than kHiragana only for unknown words that are not katakana, so
    // an unknown kanji word, for example, adds no phonemes.
    if (word.charType != kHiragana) return {};
    const std::vector<std::string> hira = uc::graphemes(word.hira);
    for (std::size_t k = 0; k < hira.size(); ++k) {
        // Neighbours come from the same word only, so a final ん never adapts to the word after it.
        // Words merged by romajiTokens count as one and do see across the join.
        const std::optional<std::string> previous = k > 0 ? std::optional(hira[k - 1]) : std::nullopt;
        const std::optional<std::string> next = k + 1 < hira.size() ? std::optional(hira[k + 1]) : std::nullopt;
        out += singleMapping(previous, hira[k], next);
    }
    return out;
}

std::vector<JapaneseCutlet::Token> JapaneseCutlet::romajiTokens(const std::vector<Word>& words,
                                                               const WordSet& dictionaryWords) {
    // Where each run of words of one category ends, found once.
    const std::size_t n = words.size();
    // Each value is one past the last word of the run. Types 6, 6, 3 give 2, 2, 3. Filling from
    // the back lets each word reuse its neighbour's answer.
    std::vector<std::size_t> runEnd(n + 1, n);
    for (std::size_t i = n; i-- > 0;)
        runEnd[i] = i + 1 < n && words[i + 1].charType == words[i].charType ? runEnd[i + 1] : i + 1;

    std::vector<Word> merged;
    std::string joined;
    std::vector<std::size_t> ends;
    for (std::size_t i = 0; i < n;) {
        // Only spans that fit in the longest entry can match.
        joined.clear();
        ends.clear();
        for (std::size_t e = i; e < runEnd[i]; ++e) {
            // Lengths are in bytes, as in longestEntryBytes. If even the first word is too long,
            // `ends` stays empty and the word stands alone.
            if (joined.size() + words[e].surface.size() > dictionaryWords.longestEntryBytes()) break;
            joined += words[e].surface;
            ends.push_back(joined.size());
        }
        // The fallback of one word keeps the loop advancing when nothing matches.
        std::size_t groupEnd = i + 1;
        // Tries the longest span first. With surfaces 東, 京, 駅 the ends are 3, 6 and 9 bytes; if
        // only 東京 is an entry, the 9-byte span fails, the 6-byte one matches, and 駅 starts the
        // next search.
        for (std::size_t k = ends.size(); k > 0; --k)
            if (dictionaryWords.contains(std::string_view(joined).substr(0, ends[k - 1]))) {
                groupEnd = i + k;
                break;
            }
        // The first word's type holds for the whole group, since a span never leaves its run.
        // Surface and reading are both extended, so later steps see one longer word.
        Word w = words[i];
        for (std::size_t k = i + 1; k < groupEnd; ++k) {
            w.surface += words[k].surface;
            w.hira += words[k].hira;
        }
        merged.push_back(std::move(w));
        i = groupEnd;
    }

    std::vector<Token> tokens;
    tokens.reserve(merged.size());
    for (const Word& w : merged) {
        std::string ph = romajiWord(w);
        if (isOneOf(w.surface, kOpeningSurfaces) || isOneOf(ph, kOpeningPhonemes)) {
            // An opening bracket gets a space before it and none after it; a closing mark does the
            // reverse, taking back the space already granted to the previous token.
            if (!tokens.empty()) tokens.back().space = true;
            tokens.push_back({std::move(ph), false});
        } else if (isOneOf(w.surface, kClosingSurfaces) || isOneOf(ph, kClosingPhonemes)) {
            if (!tokens.empty()) tokens.back().space = false;
            tokens.push_back({std::move(ph), true});
        } else {
            // A mapped ・ is itself a space and needs no second one. Words without phonemes still
            // ask for one, and phonemize collapses the surplus.
            const bool space = ph != " ";
            tokens.push_back({std::move(ph), space});
        }
    }
    for (Token& t : tokens) {
        // A symbol word keeps characters the table lacks, so a raw っ can get this far; in a kana
        // reading it has already become a glottal stop.
        for (std::size_t at; (at = t.surface.find(kSmallTsu)) != std::string::npos;) t.surface.erase(at, kSmallTsu.size());
    }
    return tokens;
}

std::string JapaneseCutlet::removingSpacesAroundGlottalStop(const std::string& text) {
    const std::vector<std::string> cs = uc::graphemes(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < cs.size(); ++i) {
        if (cs[i] != " ") {
            out += cs[i];
            continue;
        }
        // One matching side is enough to drop the space: "kaʔ ta" becomes "kaʔta", while ". ʔta"
        // keeps its space because of the full stop. A space that follows a stop at the very end is
        // dropped too.
        const bool beforeStop = i + 1 < cs.size() && cs[i + 1] == "\u0294" && i > 0 && !isOneOf(cs[i - 1], kKeepSpaceAfter);
        const bool afterStop = i > 0 && cs[i - 1] == "\u0294" && !(i + 1 < cs.size() && isOneOf(cs[i + 1], kKeepSpaceBefore));
        if (!beforeStop && !afterStop) out += ' ';
    }
    return out;
}

std::string JapaneseCutlet::phonemize(const std::string& text, const JapaneseTokenizer& tokenizer,
                                      const WordSet& words) {
    if (text.empty()) return {};
    std::vector<Word> read;
    for (JapaneseTokenizer::Word& w : wordsOf(text, tokenizer)) {
        // Prefers the pronunciation, then the kana, then the written form, so an unknown katakana
        // word without readings is read from its surface.
        const std::string& reading = !w.pron.empty() ? w.pron : !w.kana.empty() ? w.kana : w.surface;
        // Known words and unknown katakana ones are treated as hiragana, since their reading is
        // folded to it. Other unknown words keep their type, which makes romajiWord treat them as
        // symbols or leave them silent.
        const std::int64_t charType = w.isUnknown && w.charType != kKatakana ? w.charType : kHiragana;
        std::string hira = katakanaToHiragana(reading);  // before the surface moves: it may be the reading
        read.push_back({std::move(w.surface), std::move(hira), charType});
    }
    std::string joined;
    for (const Token& t : romajiTokens(read, words)) {
        joined += t.surface;
        if (t.space) joined += ' ';
    }
    // Runs of spaces collapse and the ends are trimmed.
    std::string collapsed;
    collapsed.reserve(joined.size());
    for (std::size_t i = 0; i < joined.size();) {
        if (joined[i] == ' ') {
            ++i;
            continue;
        }
        // find returns npos for the last word, so the end is clamped to the length of the string.
        const std::size_t end = std::min(joined.find(' ', i), joined.size());
        if (!collapsed.empty()) collapsed += ' ';
        collapsed.append(joined, i, end - i);
        i = end;
    }
    std::string quoted;
    quoted.reserve(collapsed.size());
    // Going byte by byte is enough, because an ASCII parenthesis never occurs inside a multi-byte
    // UTF-8 sequence.
    for (char c : collapsed) {
        if (c == '(') quoted += "«";
        else if (c == ')') quoted += "»";
        else quoted += c;
    }
    // Has to come after the swap above: « and » are among the marks that keep a space beside a
    // glottal stop, and parentheses are not. The earlier trimming also means that no space leads
    // the text here.
    return removingSpacesAroundGlottalStop(quoted);
}

}  // namespace zuruduve
