/*
 * Runs Unicode operations on UTF-8 text through ICU: splitting into characters, classifying,
 * trimming, case mapping, normalising and regular expressions. Text is decoded either to a vector
 * of scalars or to ICU's UTF-16 strings, worked on there and encoded back, so ill-formed bytes
 * that take this trip return as U+FFFD. Regex matches are found in UTF-16 and translated to byte
 * offsets of the caller's text through a map built while decoding. The one state kept between
 * calls outside Regex objects is a break iterator per thread, which needs new text set before each
 * use.
 */
#include "platform/system/Unicode.hpp"

#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/uscript.h>
#include <unicode/ustring.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <mutex>
#include <stdexcept>

namespace platform::system::unicode {

namespace {

icu::UnicodeString toUnicode(std::string_view s) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
}

std::string toUtf8(const icu::UnicodeString& u) {
    std::string out;
    u.toUTF8String(out);
    return out;
}

// Decodes UTF-8 the way every helper here does (one U+FFFD per ill-formed
// part) and records, for each UTF-16 offset, the byte offset in the original
// text, so match positions index the caller's bytes even in broken input.
icu::UnicodeString toUnicodeMapped(std::string_view text, std::vector<std::size_t>& map) {
    icu::UnicodeString u;
    map.clear();
    map.reserve(text.size() + 1);
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    auto n = static_cast<int32_t>(text.size());
    int32_t i = 0;
    // For "aé!" the bytes start at 0, 1 and 3, and the map becomes 0, 1, 3, 4: one entry per
    // UTF-16 unit plus the end.
    while (i < n) {
        int32_t begin = i;
        UChar32 c;
        U8_NEXT(s, i, n, c);
        if (c < 0) c = 0xFFFD;
        u.append(c);
        // A scalar above U+FFFF takes two UTF-16 units, and both must point to its first byte or
        // all later entries would shift.
        for (int32_t k = 0; k < U16_LENGTH(c); ++k) map.push_back(static_cast<std::size_t>(begin));
    }
    // A match may end at the end of the text, so that offset needs an entry as well.
    map.push_back(text.size());
    return u;
}

const icu::Normalizer2* normalizer(UNormalization2Mode mode, bool compat) {
    UErrorCode status = U_ZERO_ERROR;
    // Two data sets and two modes cover the four forms: "nfc" in decompose mode gives NFD, "nfkc"
    // gives NFKD. ICU owns the returned instance, so it must not be deleted.
    const icu::Normalizer2* n = icu::Normalizer2::getInstance(nullptr, compat ? "nfkc" : "nfc", mode, status);
    if (U_FAILURE(status)) throw std::runtime_error("ICU normaliser unavailable");
    return n;
}

std::string normalize(std::string_view text, UNormalization2Mode mode, bool compat) {
    UErrorCode status = U_ZERO_ERROR;
    icu::UnicodeString out = normalizer(mode, compat)->normalize(toUnicode(text), status);
    // If normalising fails, the caller gets its own bytes back, not an empty string.
    if (U_FAILURE(status)) return std::string(text);
    return toUtf8(out);
}

template <class Pred>
std::string trim(std::string_view text, Pred pred) {
    // The kept part is encoded anew, so ill-formed bytes in the middle also become U+FFFD. Text
    // that pred accepts throughout gives an empty string.
    auto sc = scalars(text);
    std::size_t b = 0, e = sc.size();
    while (b < e && pred(sc[b])) ++b;
    while (e > b && pred(sc[e - 1])) --e;
    return fromScalars(std::vector<char32_t>(sc.begin() + static_cast<long>(b), sc.begin() + static_cast<long>(e)));
}

}  // namespace

namespace {

bool isAsciiText(std::string_view text) {
    // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative and
    // pass as ASCII.
    for (unsigned char c : text)
        if (c >= 0x80) return false;
    return true;
}

// In ASCII every byte is a character of its own but CR LF, which is one.
template <class F>
void forEachAsciiCharacter(std::string_view text, F f) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const std::size_t n = text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n' ? 2 : 1;
        f(text.substr(i, n));
        // The loop adds one itself, so this skips just the LF of a CR LF pair: "a\r\nb" gives
        // three characters.
        i += n - 1;
    }
}

// Making a break iterator loads ICU's rules: one per thread is reused.
icu::BreakIterator& characterBreaks() {
    // An iterator carries its text and position, so threads can't share one.
    thread_local std::unique_ptr<icu::BreakIterator> it;
    if (!it) {
        UErrorCode status = U_ZERO_ERROR;
        it.reset(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !it) {
            // Clearing the pointer lets the next call on this thread try again instead of using a
            // half-made iterator.
            it.reset();
            throw std::runtime_error("ICU character break iterator unavailable");
        }
    }
    return *it;
}

}  // namespace

std::vector<std::string> graphemes(std::string_view text) {
    std::vector<std::string> out;
    if (text.empty()) return out;
    if (isAsciiText(text)) {
        out.reserve(text.size());
        forEachAsciiCharacter(text, [&](std::string_view c) { out.emplace_back(c); });
        return out;
    }
    icu::UnicodeString u = toUnicode(text);
    icu::BreakIterator& it = characterBreaks();
    // The iterator keeps a reference to u, which dies when this function returns. Each user of
    // characterBreaks must therefore call setText before moving the iterator.
    it.setText(u);
    int32_t start = it.first();
    // Each pair of neighbouring boundaries encloses one character; the end of one is the start of
    // the next.
    for (int32_t end = it.next(); end != icu::BreakIterator::DONE; start = end, end = it.next()) {
        out.push_back(toUtf8(u.tempSubStringBetween(start, end)));
    }
    return out;
}

std::size_t graphemeCount(std::string_view text) {
    if (isAsciiText(text)) {
        std::size_t n = 0;
        forEachAsciiCharacter(text, [&](std::string_view) { ++n; });
        return n;
    }
    icu::UnicodeString u = toUnicode(text);
    icu::BreakIterator& it = characterBreaks();
    it.setText(u);
    std::size_t n = 0;
    // The boundary at 0 is not counted, so the number of later boundaries equals the number of
    // characters.
    it.first();
    while (it.next() != icu::BreakIterator::DONE) ++n;
    return n;
}

namespace {

// Calls f(scalar, byte offset, byte length) for each scalar; an ill-formed
// part is one U+FFFD.
template <class F>
void forEachScalar(std::string_view text, F&& f) {
    int32_t i = 0;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    auto n = static_cast<int32_t>(text.size());
    while (i < n) {
        const int32_t begin = i;
        UChar32 c;
        // U8_NEXT moves i past what it read, at least one byte, and sets c negative for an
        // ill-formed part. For "é!" f gets offset 0 with length 2, then offset 2 with length 1.
        U8_NEXT(s, i, n, c);
        f(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c), static_cast<std::size_t>(begin),
          static_cast<std::size_t>(i - begin));
    }
}

}  // namespace

std::vector<char32_t> scalars(std::string_view text) {
    std::vector<char32_t> out;
    // Each scalar uses at least one byte, so the byte count is enough room and the vector doesn't
    // grow again.
    out.reserve(text.size());
    forEachScalar(text, [&](char32_t c, std::size_t, std::size_t) { out.push_back(c); });
    return out;
}

std::vector<ScalarSpan> scalarSpans(std::string_view text) {
    std::vector<ScalarSpan> out;
    out.reserve(text.size());
    forEachScalar(text, [&](char32_t c, std::size_t begin, std::size_t length) { out.push_back({c, begin, length}); });
    return out;
}

std::string replacingInvalidUtf8(std::string_view text) {
    if (isValidUtf8(text)) return std::string(text);
    return fromScalars(scalars(text));
}

std::string fromScalar(char32_t c) {
    char buf[4];
    int32_t i = 0;
    // U8_APPEND_UNSAFE checks nothing, so surrogates and values past U+10FFFF are replaced first.
    // What remains fits the four bytes of buf.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    U8_APPEND_UNSAFE(reinterpret_cast<uint8_t*>(buf), i, static_cast<UChar32>(c));
    return std::string(buf, static_cast<size_t>(i));
}

std::string fromScalars(const std::vector<char32_t>& sc) {
    std::string out;
    out.reserve(sc.size());
    for (char32_t c : sc) out += fromScalar(c);
    return out;
}

bool isValidUtf8(std::string_view text) {
    int32_t i = 0;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    auto n = static_cast<int32_t>(text.size());
    while (i < n) {
        UChar32 c;
        U8_NEXT(s, i, n, c);
        if (c < 0) return false;
    }
    return true;
}

GeneralCategory generalCategory(char32_t c) {
    // The categories are mapped by name because the two enums are ordered differently: ICU starts
    // with unassigned and puts enclosing marks before spacing ones. A cast would give wrong
    // answers.
    switch (u_charType(static_cast<UChar32>(c))) {
        case U_UPPERCASE_LETTER: return GeneralCategory::uppercaseLetter;
        case U_LOWERCASE_LETTER: return GeneralCategory::lowercaseLetter;
        case U_TITLECASE_LETTER: return GeneralCategory::titlecaseLetter;
        case U_MODIFIER_LETTER: return GeneralCategory::modifierLetter;
        case U_OTHER_LETTER: return GeneralCategory::otherLetter;
        case U_NON_SPACING_MARK: return GeneralCategory::nonspacingMark;
        case U_COMBINING_SPACING_MARK: return GeneralCategory::spacingMark;
        case U_ENCLOSING_MARK: return GeneralCategory::enclosingMark;
        case U_DECIMAL_DIGIT_NUMBER: return GeneralCategory::decimalNumber;
        case U_LETTER_NUMBER: return GeneralCategory::letterNumber;
        case U_OTHER_NUMBER: return GeneralCategory::otherNumber;
        case U_CONNECTOR_PUNCTUATION: return GeneralCategory::connectorPunctuation;
        case U_DASH_PUNCTUATION: return GeneralCategory::dashPunctuation;
        case U_START_PUNCTUATION: return GeneralCategory::openPunctuation;
        case U_END_PUNCTUATION: return GeneralCategory::closePunctuation;
        case U_INITIAL_PUNCTUATION: return GeneralCategory::initialPunctuation;
        case U_FINAL_PUNCTUATION: return GeneralCategory::finalPunctuation;
        case U_OTHER_PUNCTUATION: return GeneralCategory::otherPunctuation;
        case U_MATH_SYMBOL: return GeneralCategory::mathSymbol;
        case U_CURRENCY_SYMBOL: return GeneralCategory::currencySymbol;
        case U_MODIFIER_SYMBOL: return GeneralCategory::modifierSymbol;
        case U_OTHER_SYMBOL: return GeneralCategory::otherSymbol;
        case U_SPACE_SEPARATOR: return GeneralCategory::spaceSeparator;
        case U_LINE_SEPARATOR: return GeneralCategory::lineSeparator;
        case U_PARAGRAPH_SEPARATOR: return GeneralCategory::paragraphSeparator;
        case U_CONTROL_CHAR: return GeneralCategory::control;
        case U_FORMAT_CHAR: return GeneralCategory::format;
        case U_SURROGATE: return GeneralCategory::surrogate;
        case U_PRIVATE_USE_CHAR: return GeneralCategory::privateUse;
        default: return GeneralCategory::unassigned;
    }
}

namespace {
// Turns the category into a single bit, so one AND with a group mask tests several categories at
// once.
uint32_t mask(char32_t c) { return U_MASK(u_charType(static_cast<UChar32>(c))); }
}  // namespace

bool isLetter(char32_t c) { return (mask(c) & U_GC_L_MASK) != 0; }
bool isMark(char32_t c) { return (mask(c) & U_GC_M_MASK) != 0; }
bool isNumber(char32_t c) { return (mask(c) & U_GC_N_MASK) != 0; }
bool isDecimalDigit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }
bool isPunctuation(char32_t c) { return (mask(c) & U_GC_P_MASK) != 0; }
bool isSymbol(char32_t c) { return (mask(c) & U_GC_S_MASK) != 0; }
// Marks count here, so an "e" followed by a combining accent is alphanumeric throughout.
bool isAlphanumeric(char32_t c) { return (mask(c) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0; }
// This asks for the Uppercase property, which is wider than the category Lu: the Roman numeral
// U+2160 is a letter number, yet uppercase.
bool isUppercase(char32_t c) { return u_isUUppercase(static_cast<UChar32>(c)) != 0; }
bool isLowercase(char32_t c) { return u_isULowercase(static_cast<UChar32>(c)) != 0; }
bool isDiacritic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_DIACRITIC) != 0; }
int decimalDigitValue(char32_t c) { return u_charDigitValue(static_cast<UChar32>(c)); }

std::string scriptName(char32_t c) {
    UErrorCode status = U_ZERO_ERROR;
    UScriptCode code = uscript_getScript(static_cast<UChar32>(c), &status);
    if (U_FAILURE(status)) return "Unknown";
    // The name is ICU's long one, such as "Han". Characters shared between scripts, such as the
    // digit 1, give "Common".
    const char* n = uscript_getName(code);
    return n != nullptr ? n : "Unknown";
}

// Tab is a control character by category, so it needs its own test. The no-break space U+00A0 is
// Zs and counts as white space.
bool isWhitespace(char32_t c) { return c == U'\t' || u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR; }
bool isNewline(char32_t c) { return (c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029; }
bool isWhitespaceOrNewline(char32_t c) {
    // The Z mask brings in U+2028 and U+2029; the controls, U+0085 among them, lie outside it and
    // are listed.
    return (c >= 0x09 && c <= 0x0D) || c == 0x85 || (mask(c) & U_GC_Z_MASK) != 0;
}

bool hasWhiteSpaceProperty(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0; }

// Trimming stops at a newline: " a \n" becomes "a \n", with the space before the newline kept.
std::string trimWhitespace(std::string_view text) { return trim(text, isWhitespace); }
std::string trimWhitespaceAndNewlines(std::string_view text) { return trim(text, isWhitespaceOrNewline); }

std::vector<std::string> splitOnWhitespace(std::string_view text) {
    std::vector<std::string> out;
    std::vector<char32_t> cur;
    for (char32_t c : scalars(text)) {
        if (isWhitespaceOrNewline(c)) {
            // An empty cur means a leading separator or a run of them, which must not produce an
            // empty piece.
            if (!cur.empty()) out.push_back(fromScalars(cur));
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    // The last piece has no separator after it to push it out.
    if (!cur.empty()) out.push_back(fromScalars(cur));
    return out;
}

// The root locale keeps results independent of the machine's language settings.
std::string toLower(std::string_view text) { return toUtf8(toUnicode(text).toLower(icu::Locale::getRoot())); }
std::string toUpper(std::string_view text) { return toUtf8(toUnicode(text).toUpper(icu::Locale::getRoot())); }
std::string capitalized(std::string_view text) {
    // With a null iterator ICU finds the word starts itself. The rest of each word is lowercased:
    // "hELLO" becomes "Hello".
    return toUtf8(toUnicode(text).toTitle(nullptr, icu::Locale::getRoot()));
}
// Folding is meant for comparing, not display: "ß" and "SS" both fold to "ss".
std::string foldCase(std::string_view text) { return toUtf8(toUnicode(text).foldCase()); }

std::string nfc(std::string_view text) { return normalize(text, UNORM2_COMPOSE, false); }
std::string nfd(std::string_view text) { return normalize(text, UNORM2_DECOMPOSE, false); }
std::string nfkc(std::string_view text) { return normalize(text, UNORM2_COMPOSE, true); }
std::string nfkd(std::string_view text) { return normalize(text, UNORM2_DECOMPOSE, true); }

std::string removeDiacritics(std::string_view text) {
    std::vector<char32_t> kept;
    // After decomposition "é" is "e" plus a mark, and the mark is dropped. A letter with no
    // decomposition, such as "ø", stays as it is.
    for (char32_t c : scalars(nfd(text)))
        if (!isMark(c)) kept.push_back(c);
    // Composing again rejoins what nfd split without marks, such as Hangul syllables, whose parts
    // are letters.
    return nfc(fromScalars(kept));
}

// Equal bytes settle it without normalising. Otherwise "é" as one scalar and as "e" plus U+0301
// reach the same NFD form.
bool canonicallyEqual(std::string_view a, std::string_view b) { return a == b || nfd(a) == nfd(b); }

std::optional<std::string> RegexMatch::group(std::size_t index, std::string_view subject) const {
    if (index == 0) return text;
    // Groups are numbered from 1 but stored from 0, so an index equal to groups.size() is the last
    // valid one.
    if (index > groups.size() || !groups[index - 1]) return std::nullopt;
    auto [b, e] = *groups[index - 1];
    // The range holds byte offsets, so subject must be the same text the match was found in.
    return std::string(subject.substr(b, e - b));
}

// Holds the compiled pattern, which is reused by all calls; each call makes its own matcher, where
// the changing state of a search lives.
struct Regex::Impl {
    std::unique_ptr<icu::RegexPattern> pattern;
    std::string source;
    std::optional<Regex::Limits> limits;

    // The matcher refers to u without copying it, so u must outlive the matcher. The result may be
    // null on failure: callers check status before using it.
    std::unique_ptr<icu::RegexMatcher> matcher(const icu::UnicodeString& u, UErrorCode& status) const {
        std::unique_ptr<icu::RegexMatcher> m(pattern->matcher(u, status));
        // Without limits ICU's defaults stay in force: no time limit, but a bound on the
        // backtracking stack.
        if (U_FAILURE(status) || !limits) return m;
        m->setTimeLimit(limits->timeLimitSteps, status);
        m->setStackLimit(limits->stackLimitBytes, status);
        return m;
    }
};

Regex::Regex(std::string_view pattern, unsigned flags, std::optional<Limits> limits) : impl_(std::make_unique<Impl>()) {
    impl_->limits = limits;
    uint32_t f = 0;
    // The class has its own flag bits, so each is translated to ICU's value; other bits are
    // ignored.
    if (flags & caseInsensitive) f |= UREGEX_CASE_INSENSITIVE;
    if (flags & multiline) f |= UREGEX_MULTILINE;
    if (flags & dotAll) f |= UREGEX_DOTALL;
    UErrorCode status = U_ZERO_ERROR;
    UParseError pe;
    impl_->pattern.reset(icu::RegexPattern::compile(toUnicode(pattern), f, pe, status));
    // Stored before the check because the exception message names the pattern.
    impl_->source = std::string(pattern);
    if (U_FAILURE(status)) throw std::invalid_argument("invalid regular expression: " + impl_->source);
}

// These are defaulted here because unique_ptr can delete Impl only where the type is complete.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

bool Regex::matchesWhole(std::string_view subject) const {
    icu::UnicodeString u = toUnicode(subject);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m = impl_->matcher(u, status);
    if (U_FAILURE(status)) return false;
    bool r = m->matches(status);
    // An ICU error while matching counts as no match.
    return U_SUCCESS(status) && r;
}

bool Regex::contains(std::string_view subject) const { return firstMatch(subject).has_value(); }

std::optional<RegexMatch> Regex::firstMatch(std::string_view subject) const {
    // All matches are collected and the first is kept, so the cost grows with the whole subject,
    // and a limit hit after the first match still throws. contains inherits both.
    auto all = allMatches(subject);
    if (all.empty()) return std::nullopt;
    return all.front();
}

std::vector<RegexMatch> Regex::allMatches(std::string_view subject) const {
    std::vector<RegexMatch> out;
    std::vector<std::size_t> map;
    icu::UnicodeString u = toUnicodeMapped(subject, map);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m = impl_->matcher(u, status);
    if (U_FAILURE(status)) return out;
    // After an empty match find moves on by itself, so a pattern such as "x*" can't loop forever.
    // On an error it returns false and leaves the reason in status, which is examined after the
    // loop.
    while (m->find(status) && U_SUCCESS(status)) {
        RegexMatch r;
        // ICU counts in UTF-16 units. For "!" in "é!" it reports 1 to 2, which the map turns into
        // bytes 2 to 3.
        r.begin = map[static_cast<size_t>(m->start(status))];
        r.end = map[static_cast<size_t>(m->end(status))];
        r.text = std::string(subject.substr(r.begin, r.end - r.begin));
        for (int32_t g = 1; g <= m->groupCount(); ++g) {
            int32_t s = m->start(g, status), e = m->end(g, status);
            // A group that took no part starts at -1, which must not index the map. "(a)|(b)" on
            // "b" gives nullopt, then the range 0 to 1.
            if (s < 0) r.groups.emplace_back(std::nullopt);
            else r.groups.emplace_back(std::make_pair(map[static_cast<size_t>(s)], map[static_cast<size_t>(e)]));
        }
        out.push_back(std::move(r));
    }
    // Hitting a limit throws and drops the matches found so far, so a caller can't mistake a
    // partial list for a full one.
    if (status == U_REGEX_TIME_OUT || status == U_REGEX_STACK_OVERFLOW)
        throw RegexLimitExceeded("regular expression exceeded its " +
                                 std::string(status == U_REGEX_TIME_OUT ? "time" : "stack") + " limit: " + impl_->source);
    return out;
}

std::string Regex::replaceAll(std::string_view subject, std::string_view replacement) const {
    icu::UnicodeString u = toUnicode(subject);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::RegexMatcher> m = impl_->matcher(u, status);
    if (U_FAILURE(status)) return std::string(subject);
    // ICU interprets the replacement: "$1" inserts a group, and a literal dollar sign needs a
    // backslash before it. No offsets are returned, so the subject is decoded without a map.
    icu::UnicodeString out = m->replaceAll(toUnicode(replacement), status);
    if (U_FAILURE(status)) return std::string(subject);
    return toUtf8(out);
}

}  // namespace platform::system::unicode
