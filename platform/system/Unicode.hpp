#pragma once
// Unicode text helpers on ICU. Strings are UTF-8; a "character" is an extended
// grapheme cluster; scalars are code points. Byte offsets are into the UTF-8.
#include <cstddef>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace platform::system::unicode {

// Extended grapheme clusters, in order.
std::vector<std::string> graphemes(std::string_view text);
std::size_t graphemeCount(std::string_view text);
std::vector<char32_t> scalars(std::string_view text);
std::string fromScalars(const std::vector<char32_t>& scalars);
std::string fromScalar(char32_t scalar);
bool isValidUtf8(std::string_view text);
// The text with every ill-formed UTF-8 part replaced by U+FFFD.
std::string replacingInvalidUtf8(std::string_view text);
// Each scalar with its byte offset and UTF-8 length (an ill-formed part is
// one U+FFFD spanning its bytes).
struct ScalarSpan {
    char32_t scalar;
    std::size_t offset;
    std::size_t length;
};
std::vector<ScalarSpan> scalarSpans(std::string_view text);

enum class GeneralCategory {
    uppercaseLetter, lowercaseLetter, titlecaseLetter, modifierLetter, otherLetter,
    nonspacingMark, spacingMark, enclosingMark,
    decimalNumber, letterNumber, otherNumber,
    connectorPunctuation, dashPunctuation, openPunctuation, closePunctuation,
    initialPunctuation, finalPunctuation, otherPunctuation,
    mathSymbol, currencySymbol, modifierSymbol, otherSymbol,
    spaceSeparator, lineSeparator, paragraphSeparator,
    control, format, surrogate, privateUse, unassigned,
};
GeneralCategory generalCategory(char32_t scalar);
bool isLetter(char32_t scalar);       // L*
bool isMark(char32_t scalar);         // M*
bool isNumber(char32_t scalar);       // N*
bool isDecimalDigit(char32_t scalar); // Nd
bool isPunctuation(char32_t scalar);  // P*
bool isSymbol(char32_t scalar);       // S*
bool isAlphanumeric(char32_t scalar); // L*, M*, N*
bool isUppercase(char32_t scalar);
bool isLowercase(char32_t scalar);
// The Diacritic property (UCHAR_DIACRITIC): a wider set than the combining
// marks that removeDiacritics drops.
bool isDiacritic(char32_t scalar);
// The value 0-9 of a decimal digit of any script (Nd), or -1.
int decimalDigitValue(char32_t scalar);
// Han, Hiragana, Katakana, Hangul and the like, via the script property.
std::string scriptName(char32_t scalar);

// White-space sets: `whitespaces` is Zs plus tab; `newlines` is U+000A–U+000D,
// U+0085, U+2028, U+2029; `whitespacesAndNewlines` is Z* plus U+0009–U+000D and U+0085.
bool isWhitespace(char32_t scalar);
bool isNewline(char32_t scalar);
bool isWhitespaceOrNewline(char32_t scalar);
// The White_Space property (Zs, Zl, Zp, U+0009-U+000D, U+0085).
bool hasWhiteSpaceProperty(char32_t scalar);
std::string trimWhitespace(std::string_view text);
std::string trimWhitespaceAndNewlines(std::string_view text);
// Splits on runs of white space and newlines, dropping empty pieces.
std::vector<std::string> splitOnWhitespace(std::string_view text);

// Full (context-sensitive, length-changing) case mapping in the root locale.
std::string toLower(std::string_view text);
std::string toUpper(std::string_view text);
std::string capitalized(std::string_view text);  // title case per word
std::string foldCase(std::string_view text);

std::string nfc(std::string_view text);
std::string nfd(std::string_view text);
std::string nfkc(std::string_view text);
std::string nfkd(std::string_view text);
// Drops combining marks after decomposition ("café" -> "cafe").
std::string removeDiacritics(std::string_view text);
// Canonically equivalent strings compare equal.
bool canonicallyEqual(std::string_view a, std::string_view b);

struct RegexMatch {
    std::size_t begin = 0;  // byte offsets of the whole match
    std::size_t end = 0;
    // Per capture group (group 1 first); nullopt when the group did not take part.
    std::vector<std::optional<std::pair<std::size_t, std::size_t>>> groups;
    std::string text;
    std::optional<std::string> group(std::size_t index, std::string_view subject) const;
};

// A match that ran past the time or backtracking-stack limit of its Regex.
class RegexLimitExceeded : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ICU regular expressions with Unicode-aware classes. Compilation errors
// throw std::invalid_argument naming the pattern.
class Regex {
public:
    enum Flags : unsigned { none = 0, caseInsensitive = 1, multiline = 2, dotAll = 4 };
    // Bounds for patterns that come from downloaded files: ICU's time limit
    // in its match steps (about a millisecond each) and the backtracking
    // stack in bytes. A match that hits either throws RegexLimitExceeded.
    struct Limits {
        int timeLimitSteps = 1000;
        int stackLimitBytes = 1 << 20;
    };
    explicit Regex(std::string_view pattern, unsigned flags = none, std::optional<Limits> limits = std::nullopt);
    ~Regex();
    Regex(Regex&&) noexcept;
    Regex& operator=(Regex&&) noexcept;

    bool matchesWhole(std::string_view subject) const;
    bool contains(std::string_view subject) const;
    std::optional<RegexMatch> firstMatch(std::string_view subject) const;
    std::vector<RegexMatch> allMatches(std::string_view subject) const;
    // Throws RegexLimitExceeded when a match hits a limit (given or ICU's
    // default stack bound).
    // `replacement` uses ICU's "$1" group references.
    std::string replaceAll(std::string_view subject, std::string_view replacement) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::system::unicode
