/*
 * Compares spellings and places transcript words in the text they came from. For comparison, terms
 * and aliases are reduced to one normalised form, under which duplicates fall together. Placement
 * goes back to the untouched text: a backtracking search over whole characters locates the words,
 * each hit is trimmed to its core, and the result is byte offsets that substring() accepts again.
 * The functions keep no state between calls, and the ASCII shortcuts have to agree with the
 * Unicode paths beside them.
 */
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdint>
#include <unordered_map>

#include "platform/system/KeyedHash.hpp"
#include "platform/system/Unicode.hpp"
#include "zuruduve/Shared/StringUtils.hpp"

namespace zuruduve {

namespace unicode = platform::system::unicode;

namespace {

constexpr std::string_view kWordBoundary = "\xE2\x96\x81";  // U+2581

bool isAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

std::string lowercased(std::string_view s) {
    if (!isAscii(s)) return unicode::toLower(s);
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// A CR rules out the shortcut because CR LF is one character: "a\r\nb" has four bytes but three
// characters.
std::size_t characterCount(std::string_view s) {
    bool plain = std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != '\r'; });
    return plain ? s.size() : unicode::graphemeCount(s);
}

char32_t firstScalar(std::string_view character) {
    if (character.empty()) return 0;
    auto b = static_cast<unsigned char>(character[0]);
    if (b < 0x80) return b;
    auto s = unicode::scalars(character);
    return s.empty() ? 0 : s.front();
}

// Letters by the Alphabetic property, numbers by a numeric type: the
// platform's character classes, which the general categories do not give.
bool isLetterCharacter(std::string_view c) { return u_hasBinaryProperty(static_cast<UChar32>(firstScalar(c)), UCHAR_ALPHABETIC); }
bool isNumberCharacter(std::string_view c) {
    return u_getIntPropertyValue(static_cast<UChar32>(firstScalar(c)), UCHAR_NUMERIC_TYPE) != U_NT_NONE;
}
bool isWordCharacter(std::string_view c) { return isLetterCharacter(c) || isNumberCharacter(c); }

bool inSet(std::string_view c, const std::string_view* begin, const std::string_view* end) {
    return std::find(begin, end, c) != end;
}

constexpr std::string_view kLeadingQuotationWrappers[] = {
    "\"", "\xE2\x80\x9C", "\xC2\xAB", "\xE2\x80\xB9", "\xE3\x80\x8C", "\xE3\x80\x8E",
};
constexpr std::string_view kTrailingQuotationWrappers[] = {
    "\"", "\xE2\x80\x9D", "\xC2\xBB", "\xE2\x80\xBA", "\xE3\x80\x8D", "\xE3\x80\x8F",
};
// "." is listed here and under the technical punctuation. Peeling runs before the boundary check,
// so a trailing "." is removed while a leading one, as in ".NET", stays part of the word.
constexpr std::string_view kTrailingSentencePunctuation[] = {
    ".", ",", ";", "\xE2\x80\xA6", "\xE3\x80\x82", "\xE3\x80\x81", "\xEF\xBC\x9B",
};
constexpr std::string_view kTechnicalPunctuation[] = {
    "#", ".", "@", "%", "&", "*", "/", "\\", "_", "-", "`", "'", "\xE2\x80\x99", "^",
};

template <std::size_t N>
bool member(std::string_view c, const std::string_view (&set)[N]) {
    return inSet(c, set, set + N);
}

// Both conditions are needed: a digit maps to itself in either direction and so counts as neither
// upper nor lower case. Canonical comparison keeps a mere difference in how an accent is composed
// from looking like a case change.
bool isUppercaseCharacter(std::string_view c) {
    std::string lower = unicode::toLower(c);
    std::string upper = unicode::toUpper(c);
    return !unicode::canonicallyEqual(lower, c) && unicode::canonicallyEqual(upper, c);
}

bool isLowercaseCharacter(std::string_view c) {
    std::string lower = unicode::toLower(c);
    std::string upper = unicode::toUpper(c);
    return !unicode::canonicallyEqual(upper, c) && unicode::canonicallyEqual(lower, c);
}

// Byte length of the first character of `s`.
std::size_t firstCharacterLength(std::string_view s) {
    if (s.empty()) return 0;
    // An ASCII byte followed by ASCII (or nothing) is a whole character,
    // unless it is the CR of a CR LF.
    if (static_cast<unsigned char>(s[0]) < 0x80 && (s.size() == 1 || static_cast<unsigned char>(s[1]) < 0x80))
        return (s[0] == '\r' && s.size() > 1 && s[1] == '\n') ? 2 : 1;
    auto g = unicode::graphemes(s);
    return g.empty() ? s.size() : g.front().size();
}

}  // namespace

// The characters of a text with their byte offsets: offsets[i] is where
// character i starts, offsets[count] the text's length.
struct VocabularyRescorer::Characters {
    // This is a view, so the text passed to the constructor must outlive the object.
    std::string_view text;
    std::vector<std::size_t> offsets;

    explicit Characters(std::string_view t) : text(t) {
        offsets.reserve(t.size() + 1);
        if (isAscii(t)) {
            for (std::size_t i = 0; i < t.size(); ++i) {
                offsets.push_back(i);
                // Steps over the LF, so "a\r\nb" gets the offsets 0, 1, 3 and the closing 4, which
                // makes three characters.
                if (t[i] == '\r' && i + 1 < t.size() && t[i + 1] == '\n') ++i;
            }
        } else {
            std::size_t offset = 0;
            for (const auto& g : unicode::graphemes(t)) {
                offsets.push_back(offset);
                offset += g.size();
            }
        }
        offsets.push_back(t.size());
    }
    int count() const { return static_cast<int>(offsets.size()) - 1; }
    // `i` must be below count(), because the character's end is read from the following offset.
    // byteOffset() also accepts count() itself.
    std::string_view at(int i) const {
        auto b = offsets[static_cast<std::size_t>(i)];
        return text.substr(b, offsets[static_cast<std::size_t>(i) + 1] - b);
    }
    std::size_t byteOffset(int i) const { return offsets[static_cast<std::size_t>(i)]; }
};

std::size_t VocabularyRescorer::NormalizedForm::Hash::operator()(const NormalizedForm& f) const {
    const platform::system::KeyedHash hash;  // the forms come from the caller's vocabulary
    std::size_t h = hash(f.normalized);
    h ^= hash(f.wordCount) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    // An absent alias adds nothing to the hash. Equality compares these same three fields, so
    // equal forms hash alike.
    if (f.matchedAlias) h ^= hash(*f.matchedAlias) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    return h;
}

std::string VocabularyRescorer::normalizeForSimilarity(std::string_view text) {
    std::string lower = lowercased(text);
    std::string out;
    out.reserve(lower.size());
    // Starting as if after a separator makes leading blanks write nothing. Dropped characters
    // leave the flag alone, so "Node.js" becomes "nodejs" while "a , b" becomes "a b" with a
    // single space.
    bool afterSeparator = true;
    auto separator = [&]() {
        if (!afterSeparator && !out.empty()) {
            out += ' ';
            afterSeparator = true;
        }
    };
    // Tests the lower-cased text, not the input, since lower-casing can turn a non-ASCII letter
    // into an ASCII one.
    if (isAscii(lower)) {
        for (char c : lower) {
            bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '\'' ||
                        c == '-';
            if (keep) {
                out += c;
                afterSeparator = false;
            } else if (c == ' ' || c == '\t' || c == '\n') {
                separator();
            }
        }
    } else {
        for (char32_t c : unicode::scalars(lower)) {
            if (unicode::isLetter(c) || unicode::isMark(c) || unicode::isNumber(c) || c == U'\'' || c == U'-') {
                out += unicode::fromScalar(c);
                afterSeparator = false;
            } else if (c == U' ' || c == U'\t' || c == U'\n') {
                separator();
            }
        }
    }
    // Only a separator can trail; nothing else of the trimmed set is kept.
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

float VocabularyRescorer::stringSimilarity(std::string_view a, std::string_view b) {
    std::string x = lowercased(a);
    std::string y = lowercased(b);
    std::size_t n = std::max(characterCount(x), characterCount(y));
    // Guards the division below. As an example of the formula, "kitten" and "sitting" are 3 edits
    // apart with a longer length of 7, giving 1 - 3/7, about 0.57.
    if (n < 1) return 1.0f;
    int d = StringUtils::levenshteinDistance(x, y);
    return 1.0f - static_cast<float>(d) / static_cast<float>(n);
}

std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::normalizedForms(
    std::string_view canonicalTerm, const std::vector<std::string>& aliases) {
    std::vector<NormalizedForm> forms;
    platform::system::KeyedStringSet seen;
    auto add = [&](std::string_view text, std::optional<std::string> alias) {
        std::string n = normalizeForSimilarity(text);
        // The first text to reach a normalised form keeps it. With the canonical text added first,
        // an alias that differs from it just in case or dropped punctuation disappears, and the
        // form stays marked as canonical.
        if (n.empty() || !seen.insert(n).second) return;
        int words = 0;
        bool inWord = false;
        // Counts word starts, so "cooper net ease" gives 3.
        for (char c : n) {
            if (c == ' ') {
                inWord = false;
            } else if (!inWord) {
                inWord = true;
                ++words;
            }
        }
        forms.push_back(NormalizedForm{std::move(n), words, std::move(alias)});
    };
    add(canonicalTerm, std::nullopt);
    for (const auto& alias : aliases) add(alias, alias);
    return forms;
}

std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::buildNormalizedForms(
    const CustomVocabularyTerm& term, const std::vector<CustomVocabularyTerm>& vocabulary) {
    std::vector<std::string> collected;
    for (const auto& entry : vocabulary) {
        // Entries are matched on lower-cased text, not on the normalised form, so "Node.js" and
        // "nodejs" do not share their aliases.
        if (entry.textLowercased() != term.textLowercased() || !entry.aliases()) continue;
        collected.insert(collected.end(), entry.aliases()->begin(), entry.aliases()->end());
    }
    // The term need not be in `vocabulary`, so its own aliases are added as well. When it is, they
    // are collected twice and normalizedForms() drops the repeats.
    if (term.aliases()) collected.insert(collected.end(), term.aliases()->begin(), term.aliases()->end());
    return normalizedForms(term.text(), collected);
}

platform::system::KeyedStringSet VocabularyRescorer::buildVocabularyNormalizedSet(
    const std::vector<CustomVocabularyTerm>& vocabulary) {
    platform::system::KeyedStringSet set;
    auto insert = [&](std::string_view text) {
        std::string n = normalizeForSimilarity(text);
        if (!n.empty()) set.insert(std::move(n));
    };
    for (const auto& term : vocabulary) {
        insert(term.text());
        if (term.aliases())
            for (const auto& alias : *term.aliases()) insert(alias);
    }
    return set;
}

std::string VocabularyRescorer::preserveCapitalization(std::string_view original, std::string_view replacement) {
    if (original.empty() || replacement.empty()) return std::string(replacement);
    std::string_view first = original.substr(0, firstCharacterLength(original));
    std::size_t replacementFirstLength = firstCharacterLength(replacement);
    std::string_view replacementFirst = replacement.substr(0, replacementFirstLength);
    if (!isUppercaseCharacter(first) || !isLowercaseCharacter(replacementFirst)) return std::string(replacement);
    // The tail is cut by the length of the original first character, since its upper-case form can
    // take a different number of bytes. "Cooper" with "kubernetes" gives "Kubernetes".
    return unicode::toUpper(replacementFirst) + std::string(replacement.substr(replacementFirstLength));
}

bool VocabularyRescorer::isSafeLexicalBoundary(std::string_view character) {
    if (isWordCharacter(character)) return true;
    if (member(character, kTechnicalPunctuation)) return true;
    // Symbols such as "+" and "$" are accepted, with or without combining marks, which keeps "C++"
    // whole. A character made up of marks alone is refused, because no symbol was seen.
    bool sawNonMark = false;
    for (char32_t c : unicode::scalars(character)) {
        auto category = unicode::generalCategory(c);
        using GC = unicode::GeneralCategory;
        if (category == GC::nonspacingMark || category == GC::spacingMark || category == GC::enclosingMark) continue;
        if (category != GC::mathSymbol && category != GC::currencySymbol) return false;
        sawNonMark = true;
    }
    return sawNonMark;
}

// Peels quotes from the front, then quotes and sentence punctuation in any order from the back.
// For "\"now.\"" the character range 0 to 6 shrinks to 1 to 4. "!" is neither peeled nor an
// accepted boundary, so "now!" yields no range.
std::optional<IndexRange> VocabularyRescorer::lexicalUTF8Range(IndexRange range, const Characters& text) {
    int lo = range.lowerBound;
    int hi = range.upperBound;
    if (lo >= hi) return std::nullopt;
    while (member(text.at(lo), kLeadingQuotationWrappers)) {
        ++lo;
        if (lo == hi) return std::nullopt;
    }
    for (;;) {
        int last = hi - 1;
        std::string_view c = text.at(last);
        if (!member(c, kTrailingQuotationWrappers) && !member(c, kTrailingSentencePunctuation)) break;
        // Stops before the last remaining character is removed, so `lo` stays below `hi` and the
        // boundary checks below read valid characters.
        if (lo >= last) return std::nullopt;
        hi = last;
    }
    if (!isSafeLexicalBoundary(text.at(lo)) || !isSafeLexicalBoundary(text.at(hi - 1))) return std::nullopt;
    return IndexRange{static_cast<int>(text.byteOffset(lo)), static_cast<int>(text.byteOffset(hi))};
}

std::vector<std::optional<IndexRange>> VocabularyRescorer::alignBaseWordsToUTF8Ranges(
    std::string_view baseText, const std::vector<std::string>& baseWords) {
    if (baseWords.empty()) return {};
    const std::size_t wordCount = baseWords.size();
    std::vector<std::optional<IndexRange>> none(wordCount);
    // An empty word would match at every position, so one of them voids the whole alignment.
    if (std::any_of(baseWords.begin(), baseWords.end(), [](const std::string& w) { return w.empty(); })) return none;

    Characters chars(baseText);
    const int end = chars.count();
    // limitAfter[p]: the first word character at or after p, or the end.
    std::vector<int> limitAfter(static_cast<std::size_t>(end) + 1, end);
    for (int p = end - 1; p >= 0; --p)
        limitAfter[static_cast<std::size_t>(p)] =
            isWordCharacter(chars.at(p)) ? p : limitAfter[static_cast<std::size_t>(p) + 1];
    // Character index of each byte offset that is a character boundary.
    std::unordered_map<std::size_t, int> boundaryIndex;
    boundaryIndex.reserve(static_cast<std::size_t>(end) + 1);
    for (int i = 0; i <= end; ++i) boundaryIndex.emplace(chars.byteOffset(i), i);

    // States that were fully explored without completing an alignment.
    std::unordered_set<std::uint64_t> failed;
    auto stateKey = [](std::size_t k, int cursor) {
        return (static_cast<std::uint64_t>(k) << 32) | static_cast<std::uint32_t>(cursor);
    };
    // One level of the depth-first search, kept on an explicit stack so that long transcripts do
    // not deepen the call stack. `next` is the next start to try and is absent once the limit has
    // been tried; `alignmentsAtEntry` is the value of `found` when the frame was pushed.
    struct Frame {
        std::size_t wordIndex;
        int cursor;
        int limit;
        std::optional<int> next;
        int alignmentsAtEntry;
    };
    std::vector<IndexRange> path;
    std::vector<IndexRange> saved;
    int found = 0;
    std::vector<Frame> stack;
    stack.push_back(Frame{0, 0, limitAfter[0], 0, 0});

    // Each frame except the root has one entry in `path`, hence the emptiness check when the root
    // is popped.
    auto popFrame = [&]() {
        stack.pop_back();
        if (!path.empty()) path.pop_back();
    };

    while (!stack.empty()) {
        Frame& f = stack.back();
        if (f.wordIndex == wordCount) {
            // With all words placed, the alignment counts only if no word character is left over.
            // A second one ends the search: "--" with the single word "-" fits at 0 and at 1, so
            // the result is ambiguous.
            if (f.limit == end) {
                if (found == 0) {
                    saved = path;
                    found = 1;
                } else {
                    found = 2;
                }
            }
            popFrame();
            if (found == 2) break;
            continue;
        }
        if (f.next && *f.next < end) {
            // `next` moves on before the deeper frame is pushed, so the search resumes at the
            // following start when it returns here.
            int p = *f.next;
            if (p < f.limit)
                f.next = p + 1;
            else
                f.next.reset();
            const std::string& word = baseWords[f.wordIndex];
            std::size_t from = chars.byteOffset(p);
            if (baseText.substr(from, word.size()) == word) {
                // The match is by bytes and may end inside a character, as "e" does against an "e"
                // followed by a combining accent. Such an end has no entry in the map and is
                // rejected.
                auto q = boundaryIndex.find(from + word.size());
                // A word covers whole characters.
                if (q != boundaryIndex.end() && !failed.count(stateKey(f.wordIndex + 1, q->second))) {
                    std::size_t k = f.wordIndex + 1;
                    int entry = found;
                    path.push_back(IndexRange{p, q->second});
                    // The push may reallocate the stack and leave `f` dangling, so `f` must not be
                    // used after it.
                    stack.push_back(Frame{k, q->second, limitAfter[static_cast<std::size_t>(q->second)], q->second,
                                          entry});
                }
            }
            continue;
        }
        // An unchanged `found` means nothing below this state completed. States that did succeed
        // are not recorded, so reaching one again by another route still reveals the ambiguity.
        if (f.alignmentsAtEntry == found) failed.insert(stateKey(f.wordIndex, f.cursor));
        popFrame();
    }

    // Zero or two alignments leave all entries absent. With one, a single word can still be absent
    // if trimming finds no acceptable core.
    if (found != 1) return none;
    std::vector<std::optional<IndexRange>> result;
    result.reserve(wordCount);
    for (const auto& r : saved) result.push_back(lexicalUTF8Range(r, chars));
    return result;
}

std::optional<std::string_view> VocabularyRescorer::substring(std::string_view text, IndexRange utf8Range) {
    int lower = utf8Range.lowerBound;
    int upper = utf8Range.upperBound;
    // Negative offsets are refused before the casts to unsigned below. Equal offsets on a boundary
    // are valid and give an empty view.
    if (lower < 0 || lower > upper || static_cast<std::size_t>(upper) > text.size()) return std::nullopt;
    Characters chars(text);
    auto onBoundary = [&](int offset) {
        // Binary search relies on the offsets being in ascending order. An offset inside a
        // multi-byte character or between CR and LF is not among them.
        return std::binary_search(chars.offsets.begin(), chars.offsets.end(), static_cast<std::size_t>(offset));
    };
    if (!onBoundary(lower) || !onBoundary(upper)) return std::nullopt;
    return text.substr(static_cast<std::size_t>(lower), static_cast<std::size_t>(upper - lower));
}

bool isWordBoundary(std::string_view token) {
    return token.substr(0, kWordBoundary.size()) == kWordBoundary || (!token.empty() && token[0] == ' ');
}

std::string stripWordBoundaryPrefix(std::string_view token) {
    if (!isWordBoundary(token)) return std::string(token);
    // Removes one character, not one byte, as the U+2581 marker takes three: "▁net" becomes "net".
    // A second marker would remain.
    return std::string(token.substr(firstCharacterLength(token)));
}

}  // namespace zuruduve
