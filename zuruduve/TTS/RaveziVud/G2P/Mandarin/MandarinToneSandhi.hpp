#pragma once
// Tone sandhi over a run of syllables: 不 (bu4) before a fourth tone reads
// bu2, 一 (yi1) reads yi4 before tones 1-3 and yi2 before a fourth tone, and
// in a run of third tones all but the last read second tone.
#include <string>
#include <vector>

#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinPinyinNormalizer.hpp"

namespace zuruduve {

class MandarinToneSandhi {
public:
    using Syllables = std::vector<MandarinPinyinNormalizer::Syllable>;

    // Syllables recognised by their base alone ("bu", "yi").
    static void apply(Syllables& syllables);
    // The same where the source character of each syllable is known
    // (`sources` parallel to `syllables`, "" for unknown): only a syllable
    // read for 不 takes the bu rule and only one read for 一 the yi rule
    // (医生 keeps yi1); one of unknown source goes by its base.
    static void apply(Syllables& syllables, const std::vector<std::string>& sources);

    // Within-run third-tone sandhi on [begin, end): every syllable but the
    // last of a run of two or more tone-3 syllables gets tone 2.
    static void thirdToneRuns(Syllables& syllables, std::size_t begin, std::size_t end);
};

}  // namespace zuruduve
