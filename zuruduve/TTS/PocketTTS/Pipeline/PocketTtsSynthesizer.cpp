/*
 * Turns raw text into chunks the speech model can take, and prepares two of the model's inputs:
 * token embedding rows and the BOS latent. Chunking cleans the text and tries it whole, then cuts
 * it into sentences, a sentence that does not fit into clauses, and a clause that does not fit
 * into words, and finally joins neighbouring units up to the budget. Fit is judged on the
 * normalised form of a candidate, because normalising can add a period and padding that cost
 * tokens. The chunks come back cleaned but not normalised, so normalizeText still has to run on
 * each with its own isMidSentence flag. The functions keep no state between calls apart from the
 * logger and the constant abbreviation sets.
 */
#include "zuruduve/TTS/PocketTTS/Pipeline/PocketTtsSynthesizer.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

#include "platform/system/Unicode.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/TTS/PocketTTS/PocketTTSError.hpp"
#include "zuruduve/TTS/PocketTTS/PocketTtsConstants.hpp"

namespace zuruduve {

namespace unicode = platform::system::unicode;

namespace {

// The function-local static is built on first use, and once even when several threads arrive
// together.
const AppLogger& logger() {
    static const AppLogger log("PocketTtsSynthesizer");
    return log;
}

// Whether the last character (grapheme cluster) of a non-empty text is the
// one-byte character `c`. An ASCII byte before it always starts or ends a
// cluster of its own, so only other texts need the cluster breaker.
bool lastCharacterIs(std::string_view text, char c) {
    // In UTF-8 an ASCII byte never occurs inside a longer sequence, so comparing the last byte is
    // enough to reject a text.
    if (text.empty() || text.back() != c) return false;
    if (text.size() == 1 || static_cast<unsigned char>(text[text.size() - 2]) < 0x80) return true;
    return unicode::graphemes(text).back() == std::string(1, c);
}

// The set is searched byte by byte, so it must hold ASCII characters only; a multi-byte entry
// could match on a single trailing byte.
bool lastCharacterIsOneOf(std::string_view text, std::string_view set) {
    return !text.empty() && set.find(text.back()) != std::string_view::npos && lastCharacterIs(text, text.back());
}

// Strips U+0020 alone. Other white space stays unless clean has already turned it into blanks, as
// the chunker does before it splits.
std::string trimBlanks(std::string_view s) {
    const auto b = s.find_first_not_of(' ');
    if (b == std::string_view::npos) return {};
    const auto e = s.find_last_not_of(' ');
    return std::string(s.substr(b, e - b + 1));
}

// Runs of blanks give no empty words, so splitting and rejoining with joinBlanks also reduces each
// run to one blank.
std::vector<std::string> splitBlanks(std::string_view s) {
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && s[i] == ' ') ++i;
        const std::size_t start = i;
        while (i < s.size() && s[i] != ' ') ++i;
        if (i > start) out.emplace_back(s.substr(start, i - start));
    }
    return out;
}

// Counts the words splitBlanks would return without building them. Leading blanks do not count, so
// the padding normalizeText puts in front leaves the result unchanged.
std::size_t countBlankSeparated(std::string_view s) {
    std::size_t count = 0;
    bool inWord = false;
    for (char c : s) {
        const bool blank = c == ' ';
        if (!blank && !inWord) ++count;
        inWord = !blank;
    }
    return count;
}

std::string joinBlanks(const std::vector<std::string>& words) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) out += ' ';
        out += words[i];
    }
    return out;
}

// Classifies a cluster by its first scalar, so a letter followed by combining marks still counts
// as a letter. An empty string gives 0, which is neither letter nor number.
char32_t firstScalar(std::string_view character) {
    const auto s = unicode::scalars(character);
    return s.empty() ? 0 : s.front();
}

// The four cleaning steps: trim, straight quotes, French spacing and
// guillemets, and one blank for every run of white space.
std::string clean(std::string_view text, PocketTtsLanguage language) {
    const std::string trimmed = unicode::trimWhitespaceAndNewlines(text);
    const bool french = language == PocketTtsLanguage::french24L;
    std::string out;
    out.reserve(trimmed.size());
    // A blank is held back until the next visible character arrives. That folds a whole run into
    // one blank and means white space at the end is never written.
    bool pendingBlank = false;
    for (char32_t c : unicode::scalars(trimmed)) {
        // French guillemets become straight quotes and the no-break blanks plain ones, but the
        // blanks inside the quotes remain: « Oui » ends up as a quote, a blank, Oui, a blank and a
        // quote. In other languages guillemets pass through unchanged.
        if (c == 0x2018 || c == 0x2019)
            c = '\'';
        else if (c == 0x201C || c == 0x201D)
            c = '"';
        else if (french && (c == 0xAB || c == 0xBB))
            c = '"';
        else if (french && (c == 0xA0 || c == 0x202F))
            c = ' ';
        // Tested after the replacements, so a replaced French blank joins the run around it.
        if (unicode::isWhitespaceOrNewline(c)) {
            pendingBlank = true;
            continue;
        }
        if (pendingBlank) out += ' ';
        pendingBlank = false;
        if (c < 0x80)
            out += static_cast<char>(c);
        else
            out += unicode::fromScalar(c);
    }
    return out;
}

std::string capitalizeFirst(std::string text) {
    if (text.empty()) return text;
    const auto b0 = static_cast<unsigned char>(text[0]);
    // The second byte must be ASCII too: a plain e followed by a combining accent is one character
    // and has to be raised as a whole further down.
    if (b0 < 0x80 && (text.size() == 1 || static_cast<unsigned char>(text[1]) < 0x80)) {
        if (text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
        return text;
    }
    const auto characters = unicode::graphemes(text);
    const std::string& first = characters.front();
    // A text that opens with a digit or a quote is returned as it is; the search does not go on to
    // the first letter behind it.
    if (!unicode::isLetter(firstScalar(first))) return text;
    // Upper-casing can change the byte length, so the first character is replaced as a string
    // rather than patched in place.
    return unicode::toUpper(first) + text.substr(first.size());
}

// A character of several scalars, such as a capital with a combining accent, passes by the second
// test. Requiring the lower-case form to differ keeps out digits and signs, which equal their own
// upper case.
bool isUppercaseCharacter(const std::string& character) {
    const auto s = unicode::scalars(character);
    if (s.size() == 1 && unicode::isUppercase(s[0])) return true;
    return unicode::toUpper(character) == character && unicode::toLower(character) != character;
}

// Pure ASCII is lowered by hand; a single non-ASCII byte sends the whole string through the
// Unicode mapping, which accented French words need.
std::string lowercased(const std::string& s) {
    if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        std::string out = s;
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    return unicode::toLower(s);
}

// Empty text counts as zero without asking the tokenizer, and a huge count stops at INT_MAX
// instead of wrapping to a negative number that would pass the budget test.
int tokenCount(const SentencePieceTokenizer& tokenizer, const std::string& text) {
    return text.empty() ? 0 : static_cast<int>(std::min<std::size_t>(tokenizer.encode(text).size(), INT_MAX));
}

// The fit test: the normalised candidate within the token budget and, with
// a voice position, within the cache together with its frames.
struct FitTest {
    // Held by reference, so the tokenizer must outlive the test; here each test is a local of the
    // call that received the tokenizer.
    const SentencePieceTokenizer& tokenizer;
    int maxTokens;
    // When absent, only the token budget is checked and the cache is ignored.
    std::optional<std::int64_t> voiceCachePosition;
    PocketTtsLanguage language;

    // The splitters leave isMidSentence at false, so their fragments are measured as complete
    // sentences, with period and possible padding. The chunker passes the real flag when it joins
    // units.
    bool operator()(const std::string& candidate, bool isMidSentence = false) const {
        const std::string normalized =
            PocketTtsSynthesizer::normalizeText(candidate, isMidSentence, language).text;
        const int n = tokenCount(tokenizer, normalized);
        if (n > maxTokens) return false;
        if (!voiceCachePosition) return true;
        const std::int64_t p = *voiceCachePosition;
        // Checked before the sum because voiceCachePosition can return INT64_MAX, and adding to
        // that would overflow.
        if (p > PocketTtsConstants::kvCacheMaxLen) return false;
        // Tokens, voice and estimated frames share one cache. For 12 words in 15 tokens after a
        // voice at 126, the frames are (6 + 2) x 12.5 = 100, so the sum 15 + 126 + 100 = 241 must
        // not exceed kvCacheMaxLen.
        return n + p + PocketTtsSynthesizer::estimateRequiredCacheFrames(normalized) <= PocketTtsConstants::kvCacheMaxLen;
    }
};

// The walk shared by the sentence and clause splitters: characters go into a
// buffer that `ends` may close after the character just added.
template <class Ends>
std::vector<std::string> splitWalk(std::string_view text, Ends ends) {
    const std::vector<std::string> characters = unicode::graphemes(text);
    std::vector<std::string> pieces;
    std::string buffer;
    std::string previous;
    for (std::size_t i = 0; i < characters.size(); ++i) {
        const std::string& c = characters[i];
        // Null at the last character, so an `ends` callback must test it before reading.
        // `previous` is likewise empty at the first one.
        const std::string* next = i + 1 < characters.size() ? &characters[i + 1] : nullptr;
        buffer += c;
        // The buffer already includes the current character and is not yet trimmed.
        if (ends(buffer, c, previous, next)) {
            std::string piece = trimBlanks(buffer);
            if (!piece.empty()) pieces.push_back(std::move(piece));
            buffer.clear();
        }
        previous = c;
    }
    // Text after the last closing mark is kept as a final piece, so a sentence without punctuation
    // is not lost.
    std::string rest = trimBlanks(buffer);
    if (!rest.empty()) pieces.push_back(std::move(rest));
    return pieces;
}

}  // namespace

// Entries must be lower case and without their period, because splitSentences looks up the
// lowercased word with the period removed.
const std::set<std::string>& PocketTtsSynthesizer::abbreviations() {
    static const std::set<std::string> set{"dr",  "mr",   "mrs",  "ms",  "prof", "sr",  "jr",   "st",   "vs",
                                           "etc", "inc",  "ltd",  "co",  "corp", "dept", "univ", "govt", "approx",
                                           "avg", "est",  "gen",  "gov", "hon",  "sgt", "cpl",  "pvt",  "capt",
                                           "lt",  "col",  "maj",  "cmdr", "adm", "rev", "sen",  "rep"};
    return set;
}

// An expression of two abbreviations, such as op. cit., needs an entry for each word, since every
// period is judged by the one word before it.
const std::set<std::string>& PocketTtsSynthesizer::frenchAbbreviations() {
    static const std::set<std::string> set{"m",   "mm",  "mme", "mmes", "mlle", "mlles", "mtre", "mtres", "dr",  "drs",
                                           "pr",  "prs", "me",  "mes",  "st",   "ste",   "sts",  "stes",  "etc", "cf",
                                           "ibid", "op", "cit", "ndlr", "nb",   "p",     "pp",   "vol",   "chap", "tome",
                                           "fig", "av",  "bd",  "bld",  "rte",  "no",    "nos"};
    return set;
}

PocketTtsSynthesizer::NormalizedText PocketTtsSynthesizer::normalizeText(std::string_view text, bool isMidSentence,
                                                                         PocketTtsLanguage language) {
    std::string t = clean(text, language);
    // A sentence start loses trailing commas, semicolons and colons, gains a capital and gets a
    // period if it has no end mark: "hello there," becomes "Hello there.". Mid-sentence text skips
    // all this, so a continuation is not made to look like a new sentence.
    if (!isMidSentence) {
        while (lastCharacterIsOneOf(t, ",;:")) t.pop_back();
        t = capitalizeFirst(trimBlanks(t));
        if (!t.empty() && !lastCharacterIsOneOf(t, ".!?")) t += '.';
    }
    // The padding goes on last; put on earlier, it would be trimmed away and would hide the first
    // letter from capitalizeFirst. The word count ignores blanks, so the order does not affect
    // this test.
    if (!isMidSentence && countBlankSeparated(t) < static_cast<std::size_t>(PocketTtsConstants::shortTextWordThreshold))
        return {std::string(8, ' ') + t, PocketTtsConstants::shortTextPadFrames};
    // Mid-sentence text lands here however short it is.
    return {std::move(t), PocketTtsConstants::longTextExtraFrames};
}

int PocketTtsSynthesizer::effectiveMaxTokensPerChunk(int requested, std::int64_t position) {
    if (requested < 1) throw PocketTTSError::processingFailed("PocketTTS maxTokensPerChunk must be greater than zero");
    if (position < 0) throw PocketTTSError::processingFailed("PocketTTS voice cache position cannot be negative");
    // This bound guarantees a result of at least 1: at position kvCacheMaxLen - 2 the formula
    // below leaves exactly one token.
    if (position > PocketTtsConstants::kvCacheMaxLen - 2)
        throw PocketTTSError::processingFailed("PocketTTS voice conditioning uses " + std::to_string(position) + " of " +
                                               std::to_string(PocketTtsConstants::kvCacheMaxLen) +
                                               " cache positions, leaving too little room for generation");
    // Keeps tokens plus voice at least one position below the cache length. If kvCacheMaxLen is
    // 512 and the voice ends at 126, the ceiling is 385, so a request of 50 stays 50 and one of
    // 400 becomes 385.
    return static_cast<int>(std::min<std::int64_t>(requested, PocketTtsConstants::kvCacheMaxLen - 1 - position));
}

// A cache snapshot takes precedence over the prompt length. Its layers may report different
// offsets, and the largest is used because the fullest layer decides how much room is left.
std::int64_t PocketTtsSynthesizer::voiceCachePosition(const PocketTtsVoiceData& voice) {
    if (voice.cacheSnapshot) {
        const auto& layers = voice.cacheSnapshot->layers;
        if (layers.empty()) return voice.cacheSnapshot->cacheSeqLen;
        std::int64_t largest = layers.front().offset;
        for (const auto& layer : layers) largest = std::max(largest, layer.offset);
        return largest;
    }
    // Without a prompt the result is 0, and no BOS position is counted either.
    if (voice.promptLength < 1) return 0;
    // The extra position is the BOS-before-voice token.
    return voice.promptLength == INT64_MAX ? INT64_MAX : voice.promptLength + 1;
}

int PocketTtsSynthesizer::estimateRequiredCacheFrames(std::string_view text) {
    std::size_t words = 0;
    bool inWord = false;
    for (char32_t c : unicode::scalars(text)) {
        const bool space = unicode::isWhitespaceOrNewline(c);
        if (!space && !inWord) ++words;
        inWord = !space;
    }
    // Half a second per word plus two seconds, at 12.5 frames of 80 ms a second: 10 words give
    // 87.5, rounded up to 88, and no words give 25. The value is compared as a double first, since
    // converting one that is out of range to int is undefined.
    const double frames = std::ceil((static_cast<double>(words) * 0.5 + 2.0) * 12.5);
    return frames >= INT_MAX ? INT_MAX : std::max(1, static_cast<int>(frames));
}

// Allows a full second per word, so it lies above the cache estimate: 10 words give 150 frames
// here against 88 there. The fraction is cut off, so one word gives 37.
int PocketTtsSynthesizer::estimateMaxFrames(std::string_view text) {
    const double frames = (static_cast<double>(countBlankSeparated(text)) + 2.0) * 12.5;
    return frames >= INT_MAX ? INT_MAX : static_cast<int>(frames);
}

std::vector<std::string> PocketTtsSynthesizer::splitSentences(std::string_view text, PocketTtsLanguage language) {
    const auto& abbreviationSet =
        language == PocketTtsLanguage::french24L ? frenchAbbreviations() : abbreviations();
    return splitWalk(text, [&](const std::string& buffer, const std::string& c, const std::string&,
                               const std::string* next) {
        if (c != "." && c != "!" && c != "?") return false;
        // Exclamation and question marks close a sentence at once; the checks below concern the
        // period alone.
        if (c != ".") return true;
        std::string body = trimBlanks(buffer);
        // The buffer ends with the period just added, so the trimmed body cannot be empty here.
        body.pop_back();  // the period
        const auto words = splitBlanks(body);
        const std::string last = words.empty() ? body : words.back();
        if (abbreviationSet.count(lowercased(last))) return false;
        const auto lastCharacters = unicode::graphemes(last);
        // A single capital before the period is taken as an initial, so "J. Smith" stays together.
        if (lastCharacters.size() == 1 && isUppercaseCharacter(lastCharacters[0])) return false;
        // Looks at the very next character: "3.14" is not cut, while "in 2019. 5 men" is, because
        // a blank follows the period.
        if (next && unicode::isNumber(firstScalar(*next))) return false;
        return true;
    });
}

std::vector<std::string> PocketTtsSynthesizer::splitAtClauseBoundaries(std::string_view text) {
    return splitWalk(text, [](const std::string&, const std::string& c, const std::string& previous,
                              const std::string* next) {
        // The mark stays at the end of the clause it closes, so joining the clauses again keeps
        // the punctuation.
        if (c != "," && c != ";" && c != ":") return false;
        // A comma between digits is a thousands separator.
        if (c == "," && !previous.empty() && next && unicode::isNumber(firstScalar(previous)) &&
            unicode::isNumber(firstScalar(*next)))
            return false;
        return true;
    });
}

std::vector<std::string> PocketTtsSynthesizer::splitAtWordBoundaries(std::string_view text,
                                                                     const SentencePieceTokenizer& tokenizer,
                                                                     int maxTokens,
                                                                     std::optional<std::int64_t> voiceCachePosition,
                                                                     PocketTtsLanguage language) {
    const std::vector<std::string> words = splitBlanks(text);
    // A single word cannot be divided further, so the text is returned as given, even when it does
    // not fit.
    if (words.size() < 2) return {std::string(text)};
    const FitTest fits{tokenizer, maxTokens, voiceCachePosition, language};

    std::vector<std::vector<std::string>> pieces;
    std::vector<std::string> current;
    for (const std::string& word : words) {
        std::string candidate = joinBlanks(current);
        if (!candidate.empty()) candidate += ' ';
        candidate += word;
        if (fits(candidate)) {
            current.push_back(word);
        } else if (!current.empty()) {
            // The word that did not fit opens the next piece without being tested alone. If it is
            // too long by itself, the next candidate fails as well and pushes it out as its own
            // piece.
            pieces.push_back(std::move(current));
            current = {word};
        } else {
            current.push_back(word);  // one word that does not fit stands alone
        }
    }
    if (!current.empty()) pieces.push_back(std::move(current));

    // Rather two words at the end than one.
    if (pieces.size() >= 2 && pieces.back().size() == 1 && pieces[pieces.size() - 2].size() >= 2) {
        // Works on copies, so the pieces stay untouched if the new division fails the test. For
        // example, "a b c" and "d" become "a b" and "c d".
        std::vector<std::string> before = pieces[pieces.size() - 2];
        std::vector<std::string> last = pieces.back();
        last.insert(last.begin(), before.back());
        before.pop_back();
        // The shortened piece is tested too: with fewer words it can drop below the short-text
        // threshold and gain padding tokens.
        if (fits(joinBlanks(before)) && fits(joinBlanks(last))) {
            pieces[pieces.size() - 2] = std::move(before);
            pieces.back() = std::move(last);
        }
    }
    std::vector<std::string> out;
    out.reserve(pieces.size());
    for (const auto& p : pieces) out.push_back(joinBlanks(p));
    return out;
}

std::vector<std::string> PocketTtsSynthesizer::splitOversizedSentence(std::string_view sentence,
                                                                      const SentencePieceTokenizer& tokenizer,
                                                                      int maxTokens,
                                                                      std::optional<std::int64_t> voiceCachePosition,
                                                                      PocketTtsLanguage language) {
    const FitTest fits{tokenizer, maxTokens, voiceCachePosition, language};
    std::vector<std::string> result;
    std::string current;
    for (const std::string& clause : splitAtClauseBoundaries(sentence)) {
        // Clauses arrive trimmed, so one blank restores the gap between them.
        const std::string candidate = current.empty() ? clause : current + " " + clause;
        if (fits(candidate)) {
            current = candidate;
            continue;
        }
        if (!current.empty()) result.push_back(std::move(current));
        // A moved-from string has an unspecified value, and the code below relies on an empty one
        // when the clause goes to the word splitter.
        current.clear();
        if (fits(clause)) {
            current = clause;
        } else {
            // Word pieces go straight to the result and `current` stays empty, so the next clause
            // starts a piece of its own instead of joining the last words.
            auto words = splitAtWordBoundaries(clause, tokenizer, maxTokens, voiceCachePosition, language);
            result.insert(result.end(), std::make_move_iterator(words.begin()), std::make_move_iterator(words.end()));
        }
    }
    if (!current.empty()) result.push_back(std::move(current));
    // Reached when the sentence is empty or all blanks, so the caller gets at least one piece.
    if (result.empty()) result.emplace_back(sentence);
    return result;
}

std::vector<PocketTtsSynthesizer::TextChunk> PocketTtsSynthesizer::chunkTextWithMetadata(
    std::string_view text, const SentencePieceTokenizer& tokenizer, int maxTokens, std::optional<int> preferredMaxTokens,
    std::optional<std::int64_t> voiceCachePosition, PocketTtsLanguage language) {
    // The preferred size can only lower the target for joining. With a maximum of 50 and a
    // preference of 30, a sentence of 40 tokens still stays whole, but nothing is joined to it
    // beyond 30.
    const int budget = preferredMaxTokens ? std::min(maxTokens, *preferredMaxTokens) : maxTokens;
    const FitTest fits{tokenizer, maxTokens, voiceCachePosition, language};
    const std::string cleaned = clean(text, language);
    if (tokenCount(tokenizer, cleaned) <= budget && fits(cleaned)) return {TextChunk{cleaned, false}};

    std::vector<TextChunk> units;
    for (std::string& sentence : splitSentences(cleaned, language)) {
        if (fits(sentence)) {
            units.push_back({std::move(sentence), false});
            continue;
        }
        auto pieces = splitOversizedSentence(sentence, tokenizer, maxTokens, voiceCachePosition, language);
        // The first piece still begins its sentence and is normalised as a start; the later ones
        // are marked as continuations.
        for (std::size_t i = 0; i < pieces.size(); ++i) units.push_back({std::move(pieces[i]), i > 0});
    }
    // Also keeps the call to front() below valid, which needs at least one unit.
    if (units.empty()) return {TextChunk{cleaned, false}};

    std::vector<TextChunk> chunks;
    TextChunk current = std::move(units.front());
    for (std::size_t i = 1; i < units.size(); ++i) {
        TextChunk& unit = units[i];
        // A chunk carries one flag for all its text, so only units with equal flags are joined.
        // Since each split sentence begins with an unflagged piece, neighbouring flagged units
        // always come from the same sentence.
        if (unit.isMidSentence == current.isMidSentence) {
            std::string joined = current.text + " " + unit.text;
            if (tokenCount(tokenizer, joined) <= budget && fits(joined, current.isMidSentence)) {
                current.text = std::move(joined);
                continue;
            }
        }
        chunks.push_back(std::move(current));
        current = std::move(unit);
    }
    chunks.push_back(std::move(current));
    return chunks;
}

std::vector<std::vector<float>> PocketTtsSynthesizer::embedTokens(const std::vector<int>& tokens,
                                                                  const PocketTtsConstantsBundle& constants) {
    constexpr std::size_t dim = PocketTtsConstants::embeddingDim;
    // Whole-number division, so an incomplete row at the end of the table is not counted and
    // cannot be read.
    const std::size_t rows = constants.textEmbedTable.size() / dim;
    std::vector<std::vector<float>> out;
    out.reserve(tokens.size());
    for (int id : tokens) {
        // A negative id is raised to 0 before the cast, which would otherwise wrap to a huge row
        // number.
        std::size_t row = static_cast<std::size_t>(std::max(id, 0));
        if (id < 0 || row >= rows) {
            logger().warning("Token ID " + std::to_string(id) + " out of range [0, " + std::to_string(rows) +
                             "), clamping");
            // Negative ids take the first row and ids past the end the last: with 4000 rows, id
            // 4000 reads row 3999. The test for zero rows keeps rows - 1 from wrapping.
            row = id < 0 || rows == 0 ? 0 : rows - 1;
        }
        if (rows == 0) {
            // The loader never builds an empty table; a hand-made bundle gets zeros.
            out.emplace_back(dim, 0.0f);
            continue;
        }
        const float* start = constants.textEmbedTable.data() + row * dim;
        out.emplace_back(start, start + dim);
    }
    return out;
}

ml::MLMultiArray PocketTtsSynthesizer::createBosEmbedding(const std::vector<float>& bosEmbedding) {
    constexpr std::size_t dim = PocketTtsConstants::latentDim;
    // The copy below reads exactly `dim` values from the pointer, so a shorter vector would be
    // read past its end. Extra values are accepted and ignored.
    if (bosEmbedding.size() < dim)
        throw PocketTTSError::processingFailed("PocketTTS BOS embedding holds " + std::to_string(bosEmbedding.size()) +
                                               " values, expected " + std::to_string(dim));
    ml::MLMultiArray array({static_cast<std::int64_t>(dim)}, ml::MLMultiArrayDataType::Float32);
    array.setFloats(bosEmbedding.data(), dim);
    return array;
}

}  // namespace zuruduve
