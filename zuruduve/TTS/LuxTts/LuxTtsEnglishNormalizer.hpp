#pragma once
// The LuxTTS front end's own English normaliser: typographic punctuation to
// ASCII, common abbreviations spelled out, numbers, money, fractions,
// decimals, percentages and ordinals as words. Stateless; the patterns are
// compiled once per process and shared by every thread.
#include <cstdint>
#include <string>
#include <string_view>

namespace zuruduve {

class LuxTtsEnglishNormalizer {
public:
    LuxTtsEnglishNormalizer() = delete;

    // Punctuation, then the abbreviations, then the number passes. Spacing is
    // left as the passes make it; later stages split on white space.
    static std::string normalize(std::string_view text);
    // Full-width and curly punctuation and dot runs to their ASCII forms.
    static std::string mapPunctuations(std::string_view text);

    static std::string cardinalWords(std::int64_t n);
    // The ordinal of the leading digits of `s` ("22nd" -> "twenty-second");
    // `s` unchanged when it has no leading number that fits 64 bits.
    static std::string ordinalWords(std::string_view s);
    // Cardinal words to ordinal words: only the last word changes.
    static std::string ordinalize(std::string_view words);
};

}  // namespace zuruduve
