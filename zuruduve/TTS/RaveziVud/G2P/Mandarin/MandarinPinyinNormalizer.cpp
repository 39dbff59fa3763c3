/*
 * Turns a written pinyin syllable into a toneless base and a tone, looking characters up in one
 * table of marked letters. normalize copies whatever the table lacks, while parseDigitForm refuses
 * it unless it is a plain letter. Both write ü as v, so lǜ and lü4 give the same value, lv with
 * tone 4.
 */
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

#include <unordered_map>

#include "platform/system/Unicode.hpp"
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinText.hpp"

namespace zuruduve {

namespace unicode = platform::system::unicode;

namespace {

struct Marked {
    char base;
    int tone;  // 0: no tone
};

// Tone-marked lower-case letters (precomposed, the NFC form of any spelling).
const std::unordered_map<char32_t, Marked>& table() {
    static const std::unordered_map<char32_t, Marked> t = {
        {U'ā', {'a', 1}}, {U'á', {'a', 2}}, {U'ǎ', {'a', 3}}, {U'à', {'a', 4}}, {U'ē', {'e', 1}}, {U'é', {'e', 2}},
        {U'ě', {'e', 3}}, {U'è', {'e', 4}}, {U'ī', {'i', 1}}, {U'í', {'i', 2}}, {U'ǐ', {'i', 3}}, {U'ì', {'i', 4}},
        {U'ō', {'o', 1}}, {U'ó', {'o', 2}}, {U'ǒ', {'o', 3}}, {U'ò', {'o', 4}}, {U'ū', {'u', 1}}, {U'ú', {'u', 2}},
        {U'ǔ', {'u', 3}}, {U'ù', {'u', 4}}, {U'ǖ', {'v', 1}}, {U'ǘ', {'v', 2}}, {U'ǚ', {'v', 3}}, {U'ǜ', {'v', 4}},
        {U'ü', {'v', 0}}, {U'ń', {'n', 2}}, {U'ň', {'n', 3}}, {U'ǹ', {'n', 4}}, {U'ḿ', {'m', 2}},
    };
    return t;
}

// The table entry of one character, compared by canonical equivalence.
const Marked* lookup(std::string_view character) {
    if (character.size() == 1) return nullptr;  // ASCII: never marked
    const std::string n = mandarintext::nfcKey(character);
    const char32_t c = mandarintext::firstScalar(n);
    // Only a character that is a single scalar in NFC may match; one with a further mark is
    // refused instead of silently losing that mark.
    if (unicode::fromScalar(c).size() != n.size()) return nullptr;
    const auto it = table().find(c);
    return it == table().end() ? nullptr : &it->second;
}

}  // namespace

// Without a marked vowel the tone stays at the default 5; if several letters carry tones, the last
// one wins. Letters are not lower-cased here.
MandarinPinyinNormalizer::Syllable MandarinPinyinNormalizer::normalize(std::string_view syllable) {
    Syllable out;
    for (const auto& ch : unicode::graphemes(syllable)) {
        if (const Marked* m = lookup(ch)) {
            out.base.push_back(m->base);
            if (m->tone != 0) out.tone = m->tone;
        } else {
            out.base += ch;
        }
    }
    return out;
}

std::optional<MandarinPinyinNormalizer::Syllable> MandarinPinyinNormalizer::parseDigitForm(std::string_view syllable) {
    if (syllable.empty()) return std::nullopt;
    const auto chars = unicode::graphemes(syllable);
    const std::string& last = chars.back();
    if (last.size() != 1 || last[0] < '1' || last[0] > '5') return std::nullopt;
    const int tone = last[0] - '0';
    std::string rest;
    for (std::size_t i = 0; i + 1 < chars.size(); ++i) rest += chars[i];
    // Lower-casing comes before the letter test, so LÜ4 is accepted as lv with tone 4.
    rest = unicode::toLower(rest);
    if (rest.empty()) return std::nullopt;
    Syllable out{"", tone, false};
    for (const auto& ch : unicode::graphemes(rest)) {
        if (ch.size() == 1 && ch[0] >= 'a' && ch[0] <= 'z') {
            out.base += ch;
            continue;
        }
        const Marked* m = lookup(ch);
        // A marked ǘ is refused too, as its tone would compete with the digit.
        if (m == nullptr || m->base != 'v' || m->tone != 0) return std::nullopt;  // only ü
        out.base.push_back('v');
    }
    return out;
}

}  // namespace zuruduve
