/*
 * Rewrites the tones of a syllable list in place, first for bu and yi by the tone that follows,
 * then for runs of third tones. The last syllable has no successor and so keeps its tone.
 */
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinToneSandhi.hpp"

namespace zuruduve {

namespace {

// An index past the end or an empty source counts as unknown and lets the rule apply.
bool readFor(const std::vector<std::string>& sources, std::size_t i, const char* character) {
    return i >= sources.size() || sources[i].empty() || sources[i] == character;
}

}  // namespace

void MandarinToneSandhi::apply(Syllables& syllables) { apply(syllables, {}); }

void MandarinToneSandhi::apply(Syllables& syllables, const std::vector<std::string>& sources) {
    if (syllables.size() < 2) return;
    for (std::size_t i = 1; i < syllables.size(); ++i) {
        auto& p = syllables[i - 1];
        const int next = syllables[i].tone;  // not yet changed by this pass
        if (p.base == "bu" && p.tone == 4 && next == 4 && readFor(sources, i - 1, "\u4E0D")) {
            p.tone = 2;
        } else if (p.base == "yi" && p.tone == 1 && readFor(sources, i - 1, "\u4E00")) {
            if (next >= 1 && next <= 3) p.tone = 4;
            else if (next == 4) p.tone = 2;
        }
    }
    thirdToneRuns(syllables, 0, syllables.size());
}

void MandarinToneSandhi::thirdToneRuns(Syllables& syllables, std::size_t begin, std::size_t end) {
    std::size_t i = begin;
    while (i < end) {
        if (syllables[i].tone != 3) {
            ++i;
            continue;
        }
        std::size_t j = i;
        while (j < end && syllables[j].tone == 3) ++j;
        // The bound spares the last syllable of the run: 3 3 3 becomes 2 2 3, and a lone third
        // tone is left as it is.
        for (std::size_t k = i; k + 1 < j; ++k) syllables[k].tone = 2;
        i = j;
    }
}

}  // namespace zuruduve
