/*
 * Folds "er" syllables into their predecessors in place, walking from the end so that erasing does
 * not shift positions still to be visited. Without sources, blank ones are used.
 */
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinErhua.hpp"

namespace zuruduve {

void MandarinErhua::merge(Syllables& syllables) {
    std::vector<std::string> unknown(syllables.size());
    merge(syllables, unknown);
}

void MandarinErhua::merge(Syllables& syllables, std::vector<std::string>& sources) {
    if (syllables.size() < 2) return;
    sources.resize(syllables.size());
    for (std::size_t i = syllables.size() - 1; i >= 1;) {
        const bool er = syllables[i].base == "er" &&
                        (sources[i].empty() || sources[i] == "\u513F" || sources[i] == "\u5152");
        if (er && !syllables[i - 1].base.empty() && syllables[i - 1].base != "er") {
            syllables[i - 1].erhua = true;
            syllables.erase(syllables.begin() + static_cast<std::ptrdiff_t>(i));
            sources.erase(sources.begin() + static_cast<std::ptrdiff_t>(i));
            // The syllable at i - 1 is not "er", so it is skipped; at i = 1, subtracting 2 would
            // wrap.
            if (i < 2) break;
            i -= 2;
        } else {
            --i;
        }
    }
}

}  // namespace zuruduve
