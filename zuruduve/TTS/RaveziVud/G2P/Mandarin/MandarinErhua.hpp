#pragma once
// Folds a separate "er" syllable into the syllable before it, which then
// carries erhua (花儿 huā ér -> huār).
#include <string>
#include <vector>

#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

namespace zuruduve {

class MandarinErhua {
public:
    using Syllables = std::vector<MandarinPinyinNormalizer::Syllable>;

    // Every "er" after a syllable other than "er" merges.
    static void merge(Syllables& syllables);
    // The same where the source character of each syllable is known
    // (`sources` parallel to `syllables`, "" for unknown): an "er" read for
    // any character but 儿 or 兒 stays a syllable (二, 而, 耳), one of unknown
    // source merges as above. Elements removed from `syllables` are removed
    // from `sources` too.
    static void merge(Syllables& syllables, std::vector<std::string>& sources);
};

}  // namespace zuruduve
