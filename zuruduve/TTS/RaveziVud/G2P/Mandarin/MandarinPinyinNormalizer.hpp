#pragma once
// Pinyin syllables in tone-mark form (zhōng, from the dictionaries) or digit
// form (zhong1, from a user lexicon) as one value: toneless base with ü
// written v, tone 1-5 (5 neutral) and the erhua flag.
#include <optional>
#include <string>
#include <string_view>

namespace zuruduve {

class MandarinPinyinNormalizer {
public:
    struct Syllable {
        std::string base;
        int tone = 5;
        bool erhua = false;
        bool operator==(const Syllable&) const = default;
    };

    // Never fails: characters without a tone mark go into the base as they are.
    static Syllable normalize(std::string_view syllable);
    // None unless the text is letters a-z (or ü) followed by one digit 1-5.
    static std::optional<Syllable> parseDigitForm(std::string_view syllable);
};

}  // namespace zuruduve
