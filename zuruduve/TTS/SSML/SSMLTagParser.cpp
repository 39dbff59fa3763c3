/*
 * Runs one regular expression per element kind over the repaired text, turns each usable match
 * into a typed tag and returns the tags sorted by descending start. enumerateMatches does the work
 * common to the three passes, from the boundary test to the append, while a lambda per kind reads
 * the attributes and may decline the match. The passes share one Boundaries object, so the text is
 * split into characters at most once.
 */
#include "zuruduve/TTS/SSML/SSMLTagParser.hpp"

#include <algorithm>
#include <functional>
#include <optional>

#include "platform/system/Unicode.hpp"
#include "zuruduve/TTS/Shared/TtsText.hpp"

namespace zuruduve {

namespace {

namespace unicode = platform::system::unicode;
using unicode::Regex;

struct Patterns {
    Regex phoneme{SSMLTagParser::phonemePattern, Regex::caseInsensitive};
    Regex sub{SSMLTagParser::subPattern, Regex::caseInsensitive};
    Regex sayAs{SSMLTagParser::sayAsPattern, Regex::caseInsensitive};
    // The word boundary keeps ph from matching the tail of a longer word such as "graph"; the
    // value runs to the first quote of either kind and may be empty.
    Regex ph{R"(\bph\s*=\s*["']([^"']*)["'])", Regex::caseInsensitive};
    Regex alphabet{R"(\balphabet\s*=\s*["']([^"']*)["'])", Regex::caseInsensitive};
    Regex alias{R"(\balias\s*=\s*["']([^"']*)["'])", Regex::caseInsensitive};
    Regex interpretAs{R"(\binterpret-as\s*=\s*["']([^"']*)["'])", Regex::caseInsensitive};
    Regex format{R"(\bformat\s*=\s*["']([^"']*)["'])", Regex::caseInsensitive};
};

// Compiled on the first call and shared from then on; the language makes this initialisation
// thread-safe.
const Patterns& patterns() {
    static const Patterns p;
    return p;
}

std::optional<std::string> attribute(const Regex& pattern, const std::string& attributes) {
    auto m = pattern.firstMatch(attributes);
    if (!m) return std::nullopt;
    return m->group(1, attributes);
}

// Character boundaries of the text as byte flags, computed on first need.
class Boundaries {
public:
    // Holds a reference, so the text must outlive this object.
    explicit Boundaries(const std::string& text) : text_(text) {}
    bool contains(std::size_t offset) {
        if (flags_.empty()) {
            // One flag more than there are bytes, so the end of the text can be asked about too;
            // it also means a filled vector is never empty, which the test above relies on.
            flags_.assign(text_.size() + 1, false);
            std::size_t at = 0;
            flags_[0] = true;
            for (const std::string& g : unicode::graphemes(text_)) {
                at += g.size();
                flags_[at] = true;
            }
        }
        return offset < flags_.size() && flags_[offset];
    }

private:
    const std::string& text_;
    std::vector<bool> flags_;
};

using Builder = std::function<std::optional<SSMLParsedTag::TagType>(const std::string& attributes, std::string content)>;

void enumerateMatches(const Regex& pattern, const std::string& text, Boundaries& boundaries, const Builder& build,
                      std::vector<SSMLParsedTag>& out) {
    for (const auto& m : pattern.allMatches(text)) {
        // An edge inside a character disqualifies the match: a combining accent right after the
        // closing ">" joins it into one character, and m.end then falls in its middle.
        if (!boundaries.contains(m.begin) || !boundaries.contains(m.end)) continue;
        auto attributes = m.group(1, text);
        auto content = m.group(2, text);
        if (!attributes || !content) continue;
        if (auto type = build(*attributes, std::move(*content))) out.push_back({std::move(*type), {m.begin, m.end}});
    }
}

}  // namespace

std::vector<SSMLParsedTag> SSMLTagParser::parse(std::string_view input) {
    const std::string text = ttstext::validUtf8(input);
    std::vector<SSMLParsedTag> tags;
    // Without a "<" no pattern can match, so plain text skips the regular expressions.
    if (text.find('<') == std::string::npos) return tags;
    const Patterns& p = patterns();
    Boundaries boundaries(text);

    enumerateMatches(p.phoneme, text, boundaries, [&](const std::string& a, std::string content) -> std::optional<SSMLParsedTag::TagType> {
        auto ph = attribute(p.ph, a);
        if (!ph) return std::nullopt;
        // A missing alphabet means "ipa", whereas a missing ph drops the tag; an empty ph still
        // counts as present.
        return SSMLParsedTag::Phoneme{attribute(p.alphabet, a).value_or("ipa"), std::move(*ph), std::move(content)};
    }, tags);
    enumerateMatches(p.sub, text, boundaries, [&](const std::string& a, std::string content) -> std::optional<SSMLParsedTag::TagType> {
        auto alias = attribute(p.alias, a);
        if (!alias) return std::nullopt;
        return SSMLParsedTag::Sub{std::move(*alias), std::move(content)};
    }, tags);
    enumerateMatches(p.sayAs, text, boundaries, [&](const std::string& a, std::string content) -> std::optional<SSMLParsedTag::TagType> {
        auto interpretAs = attribute(p.interpretAs, a);
        if (!interpretAs) return std::nullopt;
        return SSMLParsedTag::SayAs{std::move(*interpretAs), attribute(p.format, a), std::move(content)};
    }, tags);

    // Ranges cannot overlap, since attributes stop at the first ">" and content at the next "<",
    // where only one closing tag can stand. Replacing tags in this order therefore leaves the
    // offsets of those still to come valid.
    std::stable_sort(tags.begin(), tags.end(), [](const SSMLParsedTag& x, const SSMLParsedTag& y) {
        return x.range.lowerBound > y.range.lowerBound;
    });
    return tags;
}

}  // namespace zuruduve
