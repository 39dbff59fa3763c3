#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/CharacterSequence.hpp"

#include <algorithm>
#include <cstdlib>

#include "platform/system/Unicode.hpp"

namespace zuruduve {

namespace unicode = platform::system::unicode;

CharacterSequence::CharacterSequence(std::string_view text) {
    bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
        // ASCII is its own decomposition, and only CR LF spans two bytes.
        characters_.reserve(text.size());
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                characters_.emplace_back("\r\n");
                ++i;
            } else {
                characters_.emplace_back(1, text[i]);
            }
        }
        return;
    }
    characters_ = unicode::graphemes(text);
    for (auto& c : characters_) {
        bool asciiCharacter =
            std::all_of(c.begin(), c.end(), [](char b) { return static_cast<unsigned char>(b) < 0x80; });
        if (!asciiCharacter) c = unicode::nfd(c);
    }
}

int CharacterSequence::editDistance(const CharacterSequence& a, const CharacterSequence& b) {
    return boundedEditDistance(a, b, static_cast<int>(std::max(a.size(), b.size())));
}

int CharacterSequence::boundedEditDistance(const CharacterSequence& a, const CharacterSequence& b, int bound) {
    const auto& x = a.characters_;
    const auto& y = b.characters_;
    const int m = static_cast<int>(x.size());
    const int n = static_cast<int>(y.size());
    if (bound < 0) return bound + 1;
    if (m == 0) return n <= bound ? n : bound + 1;
    if (n == 0) return m <= bound ? m : bound + 1;
    if (std::abs(m - n) > bound) return bound + 1;

    // Two rows of the full table; a row whose smallest entry exceeds the
    // bound can only grow, so the search stops there.
    std::vector<int> previous(static_cast<std::size_t>(n) + 1);
    std::vector<int> current(static_cast<std::size_t>(n) + 1);
    for (int j = 0; j <= n; ++j) previous[static_cast<std::size_t>(j)] = j;
    for (int i = 1; i <= m; ++i) {
        current[0] = i;
        int rowMin = i;
        const std::string& xi = x[static_cast<std::size_t>(i - 1)];
        for (int j = 1; j <= n; ++j) {
            auto uj = static_cast<std::size_t>(j);
            int substitution = previous[uj - 1] + (xi == y[uj - 1] ? 0 : 1);
            int deletion = previous[uj] + 1;
            int insertion = current[uj - 1] + 1;
            int v = std::min({substitution, deletion, insertion});
            current[uj] = v;
            rowMin = std::min(rowMin, v);
        }
        if (rowMin > bound) return bound + 1;
        std::swap(previous, current);
    }
    int d = previous[static_cast<std::size_t>(n)];
    return d <= bound ? d : bound + 1;
}

}  // namespace zuruduve
