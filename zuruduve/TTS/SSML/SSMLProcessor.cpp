/*
 * Replaces recognised SSML elements with plain text and reports phoneme overrides by word
 * position. Tags are substituted from the end of the text to its start, while the change in length
 * of each is recorded. A second pass walks those records in text order to find where each phoneme
 * content landed, and one scan of the finished text turns these offsets into word counts. The
 * order matters: word indexes can be computed only once all replacements are done, because an
 * alias or a spoken form may contain any number of words.
 */
#include "zuruduve/TTS/SSML/SSMLProcessor.hpp"

#include <algorithm>
#include <array>
#include <variant>

#include "platform/system/Unicode.hpp"
#include "zuruduve/TTS/SSML/SSMLTagParser.hpp"
#include "zuruduve/TTS/SSML/SayAsInterpreter.hpp"
#include "zuruduve/TTS/Shared/TtsText.hpp"

namespace zuruduve {

namespace {

namespace unicode = platform::system::unicode;

// Apostrophes that keep a word together in phonetic text; U+2019 is not one.
constexpr std::array<char32_t, 5> kPhoneticApostrophes = {U'\u0027', U'\u02BC', U'\u201B', U'\u2035', U'\u2032'};

// Takes a whole grapheme and judges letters and digits by its first scalar, so a letter with
// combining marks still counts.
bool isWordCharacter(std::string_view character) {
    const char32_t first = ttstext::firstScalar(character);
    if (ttstext::isAlphabetic(first) || ttstext::hasNumericType(first)) return true;
    // The size comparison accepts an apostrophe only when it stands alone in its grapheme, without
    // combining marks.
    if (std::find(kPhoneticApostrophes.begin(), kPhoneticApostrophes.end(), first) != kPhoneticApostrophes.end() &&
        character.size() == unicode::fromScalar(first).size())
        return true;
    for (char32_t c : unicode::scalars(character))
        if (ttstext::isEmoji(c)) return true;
    return false;
}

// Words that end before each offset (ascending); a word still open at an
// offset is not counted.
std::vector<int> countWordsBeforeIndexes(const std::string& text, const std::vector<std::size_t>& offsets) {
    std::vector<int> counts;
    counts.reserve(offsets.size());
    int count = 0;
    bool inWord = false;
    std::size_t at = 0, next = 0;
    auto characters = unicode::graphemes(text);
    auto character = characters.begin();
    while (next < offsets.size()) {
        // Checked before the character is consumed, so the character at an offset does not affect
        // its count. Using >= covers an offset that falls inside a grapheme, for instance when the
        // content begins with a combining mark. At the end of the text, the remaining offsets get
        // the current count.
        if (character == characters.end() || at >= offsets[next]) {
            counts.push_back(count);
            ++next;
            continue;
        }
        if (isWordCharacter(*character)) {
            inWord = true;
        } else if (inWord) {
            ++count;
            inWord = false;
        }
        at += character->size();
        ++character;
    }
    return counts;
}

// Splits at U+0020 only and drops the empty pieces between repeated spaces. Without a space the
// trimmed text is returned as a single token, even when it is empty.
std::vector<std::string> tokenizePhonemes(std::string_view ph) {
    std::string t = unicode::trimWhitespace(ph);
    if (t.find(' ') == std::string::npos) return {t};
    std::vector<std::string> tokens;
    std::size_t start = 0;
    while (start <= t.size()) {
        std::size_t end = t.find(' ', start);
        if (end == std::string::npos) end = t.size();
        if (end > start) tokens.push_back(t.substr(start, end - start));
        start = end + 1;
    }
    return tokens;
}

// Unlike tokenizePhonemes this trims nothing, so spaces become tokens too.
std::vector<std::string> scalarTokens(std::string_view ph) {
    std::vector<std::string> out;
    for (char32_t c : unicode::scalars(ph)) out.push_back(unicode::fromScalar(c));
    return out;
}

}  // namespace

SSMLProcessingResult SSMLProcessor::process(std::string_view input) {
    // Without a "<" there can be no tag, and the input is returned byte for byte, without the
    // UTF-8 step below.
    if (input.find('<') == std::string_view::npos) return {std::string(input), {}};
    const std::string text = ttstext::validUtf8(input);
    const auto tags = SSMLTagParser::parse(text);

    struct Applied {
        std::size_t start;      // in the original text
        std::ptrdiff_t growth;  // replacement length minus tag length
        int overrideIndex;      // into `overrides`, or -1
    };
    std::vector<Applied> applied;
    std::vector<TtsPhoneticOverride> overrides;
    std::string working = text;
    // Replacing from the back keeps the ranges of earlier tags valid, as an edit moves only the
    // bytes after it. This relies on the parser listing the last tag first; in forward order,
    // every tag after the first would be skipped.
    std::size_t limit = text.size();  // start of the tag replaced last
    for (const SSMLParsedTag& tag : tags) {
        // Tags never overlap; a range past the previous tag would be stale.
        if (tag.range.upperBound > limit) continue;
        std::string replacement;
        int overrideIndex = -1;
        if (const auto* sub = std::get_if<SSMLParsedTag::Sub>(&tag.type)) {
            replacement = sub->alias;
        } else if (const auto* sayAs = std::get_if<SSMLParsedTag::SayAs>(&tag.type)) {
            std::optional<std::string_view> format;
            if (sayAs->format) format = *sayAs->format;
            replacement = SayAsInterpreter::interpret(sayAs->content, sayAs->interpretAs, format);
        } else {
            const auto& phoneme = std::get<SSMLParsedTag::Phoneme>(tag.type);
            replacement = phoneme.content;
            // The word index 0 is a placeholder until the counting step fills it in.
            overrides.push_back({0, tokenizePhonemes(phoneme.ph), scalarTokens(phoneme.ph), phoneme.ph,
                                 unicode::trimWhitespace(phoneme.content)});
            overrideIndex = static_cast<int>(overrides.size()) - 1;
        }
        const std::size_t length = tag.range.upperBound - tag.range.lowerBound;
        working.replace(tag.range.lowerBound, length, replacement);
        // Growth is signed because a replacement is often shorter than its tag: 40 bytes replaced
        // by 6 record -34.
        applied.push_back({tag.range.lowerBound,
                           static_cast<std::ptrdiff_t>(replacement.size()) - static_cast<std::ptrdiff_t>(length),
                           overrideIndex});
        limit = tag.range.lowerBound;
    }

    // Where each phoneme content starts in the returned text: its own start
    // shifted by the growth of every tag before it.
    std::vector<std::size_t> offsets;
    std::vector<int> owners;
    std::ptrdiff_t shift = 0;
    // Reverse iteration restores text order, which makes the offsets ascend as the word counter
    // requires. If a tag at 0 shrinks by 20 bytes, a phoneme tag at 35 has its content at 15.
    for (auto it = applied.rbegin(); it != applied.rend(); ++it) {
        if (it->overrideIndex >= 0) {
            offsets.push_back(static_cast<std::size_t>(static_cast<std::ptrdiff_t>(it->start) + shift));
            owners.push_back(it->overrideIndex);
        }
        // Added after the offset is taken, since a tag's own growth does not move its start.
        shift += it->growth;
    }
    if (!offsets.empty()) {
        auto counts = countWordsBeforeIndexes(working, offsets);
        for (std::size_t i = 0; i < owners.size(); ++i) overrides[static_cast<std::size_t>(owners[i])].wordIndex = counts[i];
    }
    // Sorting has to wait until the indexes are assigned, because owners holds positions in the
    // unsorted vector.
    std::stable_sort(overrides.begin(), overrides.end(),
                     [](const TtsPhoneticOverride& a, const TtsPhoneticOverride& b) { return a.wordIndex < b.wordIndex; });
    return {std::move(working), std::move(overrides)};
}

}  // namespace zuruduve
