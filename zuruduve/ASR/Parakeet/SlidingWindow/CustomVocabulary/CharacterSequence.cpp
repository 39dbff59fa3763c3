#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/CharacterSequence.hpp"

#include <algorithm>
#include <cstdlib>

#include "platform/system/Unicode.hpp"

namespace zuruduve {

namespace unicode = platform::system::unicode;

namespace {

bool isAscii(std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

void CharacterSequence::append(std::string_view decomposed) {
    // Up to seven bytes go into the code with their count in the top byte,
    // so that no two different short characters share a code.
    if (decomposed.size() <= 7) {
        std::uint64_t code = static_cast<std::uint64_t>(decomposed.size()) << 56;
        for (std::size_t i = 0; i < decomposed.size(); ++i)
            code |= static_cast<std::uint64_t>(static_cast<unsigned char>(decomposed[i])) << (8 * i);
        codes_.push_back(code);
        return;
    }
    codes_.push_back(kLongFlag | long_.size());
    long_.emplace_back(decomposed);
}

CharacterSequence::CharacterSequence(std::string_view text) {
    codes_.reserve(text.size());
    if (isAscii(text)) {
        // ASCII is its own decomposition, and only CR LF spans two bytes.
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                append(text.substr(i, 2));
                ++i;
            } else {
                append(text.substr(i, 1));
            }
        }
        return;
    }
    for (const auto& c : unicode::graphemes(text)) {
        if (isAscii(c))
            append(c);
        else
            append(unicode::nfd(c));
    }
}

int CharacterSequence::editDistance(const CharacterSequence& a, const CharacterSequence& b) {
    return boundedEditDistance(a, b, static_cast<int>(std::max(a.size(), b.size())));
}

int CharacterSequence::boundedEditDistance(const CharacterSequence& a, const CharacterSequence& b, int bound) {
    const int m = static_cast<int>(a.size());
    const int n = static_cast<int>(b.size());
    if (bound < 0) return bound + 1;
    if (m == 0) return n <= bound ? n : bound + 1;
    if (n == 0) return m <= bound ? m : bound + 1;
    if (std::abs(m - n) > bound) return bound + 1;

    // Two rows of the full table, on the stack for words and short phrases.
    // A row whose smallest entry exceeds the bound can only grow, so the
    // computation stops there.
    constexpr int kStackColumns = 64;
    int stackRows[2 * (kStackColumns + 1)];
    std::vector<int> heapRows;
    int* previous = stackRows;
    if (n > kStackColumns) {
        heapRows.resize(2 * (static_cast<std::size_t>(n) + 1));
        previous = heapRows.data();
    }
    int* current = previous + n + 1;
    for (int j = 0; j <= n; ++j) previous[j] = j;
    for (int i = 1; i <= m; ++i) {
        current[0] = i;
        int rowMin = i;
        for (int j = 1; j <= n; ++j) {
            int substitution = previous[j - 1] + (a.same(static_cast<std::size_t>(i - 1), b, static_cast<std::size_t>(j - 1)) ? 0 : 1);
            int v = std::min({substitution, previous[j] + 1, current[j - 1] + 1});
            current[j] = v;
            rowMin = std::min(rowMin, v);
        }
        if (rowMin > bound) return bound + 1;
        std::swap(previous, current);
    }
    int d = previous[n];
    return d <= bound ? d : bound + 1;
}

}  // namespace zuruduve
