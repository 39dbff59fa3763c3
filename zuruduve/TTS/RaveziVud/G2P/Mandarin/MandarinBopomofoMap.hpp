#pragma once
// Kokoro's Mandarin phoneme notation for one syllable: the bopomofo letter of
// the initial, the symbol of the final (a bopomofo letter, or one Han
// character for a compound final), "ㄦ" for erhua and the tone digit.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zuruduve {

class MandarinBopomofoMap {
public:
    // Tried as prefixes in this order ("zh" before "z").
    static const std::vector<std::string>& initials();
    static const std::map<std::string, std::string>& initialMap();
    static const std::map<std::string, std::string>& finalMap();
    // Punctuation the segmentation keeps: ; : , . ! ? / — … " ( ) “ ” and space.
    static const std::set<std::string>& allowedPunctuation();

    // None when the syllable has no mapping.
    static std::optional<std::string> encode(std::string_view syllable, int tone, bool erhua);
    // A whole y-/w- syllable rewritten to the form of its final (yi -> i, wen -> uen).
    static std::string normalizePinyinForLookup(std::string_view syllable);
    // A final "i" after z, c, s becomes "ii", after zh, ch, sh, r "iii".
    static void sibilantIFix(std::string_view initial, std::string& final);
};

}  // namespace zuruduve
