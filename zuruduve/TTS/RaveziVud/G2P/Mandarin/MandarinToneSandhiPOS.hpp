#pragma once
// Tone sandhi that also knows word boundaries and part-of-speech tags: the
// A 不 A pattern keeps bu4, a numeral 一 standing alone keeps yi1, and
// third-tone sandhi runs within words and then across word boundaries.
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

namespace zuruduve {

class MandarinToneSandhiPOS {
public:
    using Syllables = std::vector<MandarinPinyinNormalizer::Syllable>;
    using Range = std::pair<std::size_t, std::size_t>;  // [first, one past the last) syllable

    // One tag per word ("m": numeral), every range inside the list and not
    // reversed; otherwise std::invalid_argument and nothing changes.
    static void apply(Syllables& syllables, const std::vector<Range>& words, const std::vector<std::string>& tags);
};

}  // namespace zuruduve
