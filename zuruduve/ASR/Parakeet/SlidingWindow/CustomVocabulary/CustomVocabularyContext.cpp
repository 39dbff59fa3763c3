/*
 * Loads a custom vocabulary from disk into a context of cleaned terms plus list-wide thresholds.
 * The general loader looks at the first significant byte and passes the path on to either the JSON
 * loader or the line-based one, and that loader reads the file again. Both strip a byte-order mark
 * and run canonical texts and aliases through the same sanitizer, dropping whatever comes out
 * empty. Thresholds come from the JSON document where given and otherwise from the built-in
 * defaults, which the line format always uses. Unreadable files raise an Error with the path and
 * the system's reason.
 */
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyContext.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/system/Error.hpp"
#include "platform/system/Unicode.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/CustomVocabularyConfig.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyJson.hpp"
#include "zuruduve/Shared/AppLogger.hpp"

namespace zuruduve {

namespace unicode = platform::system::unicode;

namespace {

std::string readFileBytes(const std::filesystem::path& file) {
    // Never returns normally; the string return type only lets callers write "return fail(...)".
    auto fail = [&](int err) -> std::string {
        throw zuruduve::Error("Cannot read vocabulary file " + file.string() + ": " + std::strerror(err));
    };
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        // A directory can be opened read-only, so it is turned away here with its own error code.
        // The code is saved before close, which may overwrite errno. If fstat failed, st is
        // normally still zeroed and errno is used.
        int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
        ::close(fd);
        return fail(err);
    }
    std::string bytes;
    // The reported size is only a hint for the allocation; the loop reads until end of file, so a
    // size of 0 or a file that grows still works.
    if (st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the read before any data arrived, so it is simply repeated.
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return fail(err);
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return bytes;
}

// A UTF-8 byte-order mark says nothing about the content; editors on some
// systems put one at the start of every text file they save.
std::string_view withoutByteOrderMark(std::string_view bytes) {
    if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF &&
        static_cast<unsigned char>(bytes[1]) == 0xBB && static_cast<unsigned char>(bytes[2]) == 0xBF)
        bytes.remove_prefix(3);
    // The result is a view into the caller's buffer, which must outlive it.
    return bytes;
}

// Length of the line break starting at `i`, or 0: LF, VT, FF, CR, NEL, LS, PS.
std::size_t lineBreakLength(std::string_view s, std::size_t i) {
    // Bytes 0x0A to 0x0D, 0xC2 and 0xE2 never occur inside a multi-byte UTF-8 character, so a
    // caller may test every byte offset of valid text without a false match.
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x0A && b <= 0x0D) return 1;
    if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) return 2;
    if (b == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
        auto c = static_cast<unsigned char>(s[i + 2]);
        if (c == 0xA8 || c == 0xA9) return 3;
    }
    return 0;
}

std::string join(const std::vector<std::string>& parts, const char* separator) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += separator;
        out += parts[i];
    }
    return out;
}

CustomVocabularyContext withDefaults(std::vector<CustomVocabularyTerm> terms) {
    return CustomVocabularyContext(std::move(terms), ContextBiasingConstants::defaultAlpha,
                                   ContextBiasingConstants::defaultMinVocabCtcScore,
                                   ContextBiasingConstants::defaultMinSimilarity,
                                   ContextBiasingConstants::defaultMinCombinedConfidence,
                                   CustomVocabularyContext::defaultMinTermLength);
}

}  // namespace

// Returns the cleaned text with warnings about it. Warnings never reject a term; callers decide by
// whether the text is empty.
CustomVocabularyContext::Sanitized CustomVocabularyContext::sanitizeVocabularyTerm(const std::string& term) {
    Sanitized result{term, {}};
    std::string& text = result.sanitized;

    bool hasControl = false;
    for (char32_t c : unicode::scalars(text)) {
        auto category = unicode::generalCategory(c);
        if (category == unicode::GeneralCategory::control || category == unicode::GeneralCategory::format) {
            hasControl = true;
            break;
        }
    }
    // Text is rebuilt only if a control or format character was found; otherwise it stays exactly
    // as given, including unusual spaces.
    if (hasControl) {
        result.warnings.emplace_back("contains control characters");
        // Keep plain spaces, drop every other white-space or line-break
        // character; controls that are not white space stay.
        std::string rebuilt;
        for (const auto& character : unicode::graphemes(text)) {
            if (character == " ") {
                rebuilt += character;
                continue;
            }
            // Works on whole graphemes, so CR LF is judged once by its CR and dropped as a unit. A
            // tab goes too, which turns "a\tb" into "ab".
            auto first = unicode::scalars(character);
            if (!first.empty() && unicode::isWhitespaceOrNewline(first.front())) continue;
            rebuilt += character;
        }
        text = std::move(rebuilt);
    }

    if (!unicode::canonicallyEqual(unicode::removeDiacritics(text), text))
        result.warnings.emplace_back("contains diacritics - consider adding ASCII alias");

    // Scans the text after the cleanup, so a control character that was kept is reported as
    // unusual here.
    auto scalars = unicode::scalars(text);
    bool hasDigit = false;
    bool hasUnusual = false;
    for (char32_t c : scalars) {
        if (unicode::isDecimalDigit(c)) hasDigit = true;
        // Digits are not on this list, so "B12" gets both the number warning and the
        // unusual-character warning.
        bool usual = unicode::isLetter(c) || unicode::isMark(c) || unicode::isWhitespace(c) || c == U'-' || c == U'\'';
        if (!usual) hasUnusual = true;
    }
    if (hasDigit) result.warnings.emplace_back("contains numbers");
    if (hasUnusual) result.warnings.emplace_back("contains unusual characters");
    return result;
}

CustomVocabularyContext CustomVocabularyContext::loadVocabularyFile(const std::filesystem::path& file) {
    std::string bytes = readFileBytes(file);
    std::string_view rest = withoutByteOrderMark(bytes);
    std::size_t i = 0;
    while (i < rest.size() && (rest[i] == ' ' || rest[i] == '\t' || rest[i] == '\n' || rest[i] == '\r')) ++i;
    // Only an opening brace selects JSON. Anything else, including an empty file or a JSON array
    // at top level, is read as the line format.
    if (i < rest.size() && rest[i] == '{') return load(file);
    return loadFromSimpleFormat(file);
}

CustomVocabularyContext CustomVocabularyContext::load(const std::filesystem::path& file) {
    AppLogger logger("CustomVocabulary");
    std::string bytes = readFileBytes(file);
    CustomVocabularyConfig config = CustomVocabularyConfig::fromJsonString(withoutByteOrderMark(bytes));

    std::vector<CustomVocabularyTerm> terms;
    terms.reserve(config.terms.size());
    for (const auto& term : config.terms) {
        Sanitized s = sanitizeVocabularyTerm(term.text());
        // Logs the original text, since the cleaned one may lack the very characters the warning
        // is about.
        if (!s.warnings.empty()) logger.warning("Term '" + term.text() + "': " + join(s.warnings, ", "));
        if (s.sanitized.empty()) {
            logger.warning("Term '" + term.text() + "' is empty after sanitization, skipping");
            continue;
        }
        std::optional<std::vector<std::string>> aliases;
        if (term.aliases()) {
            std::vector<std::string> kept;
            for (const auto& alias : *term.aliases()) {
                Sanitized a = sanitizeVocabularyTerm(alias);
                if (!a.sanitized.empty()) kept.push_back(std::move(a.sanitized));
            }
            // If no alias survives, the field stays unset instead of holding an empty list, as in
            // the line format. Alias warnings are not logged.
            if (!kept.empty()) aliases = std::move(kept);
        }
        // Weight, token ids and the term's own similarity threshold are carried over unchanged,
        // even when cleaning altered the text.
        terms.emplace_back(std::move(s.sanitized), term.weight(), std::move(aliases), term.tokenIds(),
                           term.ctcTokenIds(), term.minSimilarity());
    }

    return CustomVocabularyContext(
        std::move(terms), config.alpha.value_or(ContextBiasingConstants::defaultAlpha),
        config.minCtcScore.value_or(ContextBiasingConstants::defaultMinVocabCtcScore),
        config.minSimilarity.value_or(ContextBiasingConstants::defaultMinSimilarity),
        config.minCombinedConfidence.value_or(ContextBiasingConstants::defaultMinCombinedConfidence),
        config.minTermLength.value_or(defaultMinTermLength));
}

CustomVocabularyContext CustomVocabularyContext::loadFromSimpleFormat(const std::filesystem::path& file) {
    std::string bytes = readFileBytes(file);
    std::string_view content = withoutByteOrderMark(bytes);
    // Checked once for the whole content, before any splitting or Unicode processing, so one bad
    // byte rejects the file and not just its line.
    if (!unicode::isValidUtf8(content))
        throw zuruduve::Error("Cannot read vocabulary file " + file.string() + ": the text is not valid UTF-8");

    std::vector<CustomVocabularyTerm> terms;
    auto handleLine = [&](std::string_view raw) {
        std::string line = unicode::trimWhitespaceAndNewlines(raw);
        if (line.empty() || line[0] == '#') return;
        // Only the first colon separates: "a: b:c" gives the term "a" with the single alias "b:c".
        auto colon = line.find(':');
        std::string canonical;
        std::vector<std::string> aliases;
        if (colon == std::string::npos) {
            canonical = sanitizeVocabularyTerm(line).sanitized;
        } else {
            canonical = sanitizeVocabularyTerm(unicode::trimWhitespace(std::string_view(line).substr(0, colon))).sanitized;
            std::string_view rest = std::string_view(line).substr(colon + 1);
            std::size_t start = 0;
            // The bound includes rest.size() because a trailing comma leaves start there; substr
            // then gives an empty piece and the loop ends. For "Foo: fu, , foe" the pieces are
            // "fu", an empty one that is skipped, and "foe", so two aliases remain.
            while (start <= rest.size()) {
                std::size_t comma = rest.find(',', start);
                std::size_t end = comma == std::string_view::npos ? rest.size() : comma;
                std::string piece = unicode::trimWhitespace(rest.substr(start, end - start));
                if (!piece.empty()) {
                    std::string alias = sanitizeVocabularyTerm(piece).sanitized;
                    if (!alias.empty()) aliases.push_back(std::move(alias));
                }
                if (comma == std::string_view::npos) break;
                start = comma + 1;
            }
        }
        // A line such as ": x" has aliases but no term to attach them to, so it is dropped without
        // a message.
        if (canonical.empty()) return;
        std::optional<std::vector<std::string>> aliasField;
        if (!aliases.empty()) aliasField = std::move(aliases);
        // The line format has no syntax for a weight, so each term gets the same one.
        terms.emplace_back(std::move(canonical), 10.0f, std::move(aliasField));
    };

    std::size_t lineStart = 0;
    std::size_t i = 0;
    while (i < content.size()) {
        std::size_t n = lineBreakLength(content, i);
        if (n == 0) {
            ++i;
            continue;
        }
        // Skips empty lines, which also makes CR LF work as two breaks: in "ab\r\ncd" the CR ends
        // "ab", the LF finds nothing between it and the new line start, and "cd" follows.
        if (i > lineStart) handleLine(content.substr(lineStart, i - lineStart));
        i += n;
        lineStart = i;
    }
    // The last line may end without a line break.
    if (lineStart < content.size()) handleLine(content.substr(lineStart));
    return withDefaults(std::move(terms));
}

}  // namespace zuruduve
