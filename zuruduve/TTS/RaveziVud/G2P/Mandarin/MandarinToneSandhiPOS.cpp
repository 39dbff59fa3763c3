/*
 * Applies tone sandhi in place using word ranges and their tags. apply checks all its arguments
 * before touching a tone, then runs the bu and yi rules over neighbouring syllables, and finally
 * the third-tone rules over the words.
 */
#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinToneSandhiPOS.hpp"

#include <optional>
#include <stdexcept>

#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinToneSandhi.hpp"

namespace zuruduve {

namespace {

using Syllables = MandarinToneSandhiPOS::Syllables;
using Range = MandarinToneSandhiPOS::Range;

void applyBuYiSandhi(Syllables& s, const std::vector<Range>& words, const std::vector<std::string>& tags) {
    // Syllables covered by no word stay empty and so never count as a lone numeral.
    std::vector<std::optional<std::size_t>> wordOf(s.size());
    for (std::size_t w = 0; w < words.size(); ++w)
        for (std::size_t i = words[w].first; i < words[w].second && i < s.size(); ++i) wordOf[i] = w;
    for (std::size_t j = 0; j + 1 < s.size(); ++j) {
        auto& p = s[j];
        const auto& q = s[j + 1];
        if (p.base == "bu" && p.tone == 4 && q.tone == 4) {
            // Compares the bases on both sides without their tones: in shi4 bu4 shi4 they match
            // and bu keeps tone 4.
            if (!(j > 0 && s[j - 1].base == q.base)) p.tone = 2;  // A 不 A keeps bu4
        } else if (p.base == "yi" && p.tone == 1) {
            const auto w = wordOf[j];
            if (w && words[*w].second - words[*w].first == 1 && tags[*w] == "m") continue;
            if (q.tone >= 1 && q.tone <= 3) p.tone = 4;
            else if (q.tone == 4) p.tone = 2;
        }
    }
}

void applyThirdToneSandhi(Syllables& s, const std::vector<Range>& words) {
    // Inside words first, then across boundaries. Words of [3][3 3] become [3][2 3], and the
    // boundary then sees 3 before 2 and changes nothing.
    for (const auto& [first, last] : words) MandarinToneSandhi::thirdToneRuns(s, first, last);
    // Left to right matters: [3][3][3] becomes 2 2 3, whereas starting from the right would give 3
    // 2 3.
    for (std::size_t w = 0; w + 1 < words.size(); ++w) {
        const auto& a = words[w];
        const auto& b = words[w + 1];
        // An empty word has no first or last syllable, and with a range starting at 0 the
        // subtraction below would wrap around.
        if (a.first >= a.second || b.first >= b.second) continue;
        if (s[a.second - 1].tone == 3 && s[b.first].tone == 3) s[a.second - 1].tone = 2;
    }
}

}  // namespace

void MandarinToneSandhiPOS::apply(Syllables& syllables, const std::vector<Range>& words,
                                  const std::vector<std::string>& tags) {
    if (tags.size() != words.size())
        throw std::invalid_argument("MandarinToneSandhiPOS: " + std::to_string(tags.size()) + " tags for " +
                                    std::to_string(words.size()) + " words");
    for (const auto& [first, last] : words)
        if (first > last || last > syllables.size())
            throw std::invalid_argument("MandarinToneSandhiPOS: word range [" + std::to_string(first) + ", " +
                                        std::to_string(last) + ") outside " + std::to_string(syllables.size()) +
                                        " syllables");
    if (syllables.size() < 2) return;
    applyBuYiSandhi(syllables, words, tags);
    applyThirdToneSandhi(syllables, words);
}

}  // namespace zuruduve
