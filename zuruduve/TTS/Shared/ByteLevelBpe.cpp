/*
 * Encodes text as token ids: encode cuts it with the split pattern, maps each byte of a piece to a
 * character, lets bpe join neighbouring symbols and looks the results up in the vocabulary.
 * splitRegex_ must not be null, since encode dereferences it unchecked.
 */
#include "zuruduve/TTS/Shared/ByteLevelBpe.hpp"

#include <limits>

namespace zuruduve {

ByteLevelBpe::ByteLevelBpe(Map vocab, Map mergeRank, std::unique_ptr<platform::system::unicode::Regex> splitRegex)
    : vocab_(std::move(vocab)), mergeRank_(std::move(mergeRank)), splitRegex_(std::move(splitRegex)) {}

const std::array<std::string, 256>& ByteLevelBpe::byteChars() {
    static const std::array<std::string, 256> table = [] {
        std::array<std::string, 256> t;
        char32_t next = 0x100;
        for (int b = 0; b < 256; ++b) {
            // Other bytes take code points from U+0100 upward in byte order, so the space, byte
            // 32, becomes U+0120. No symbol thus contains a plain space, which keeps the separator
            // in bpe's merge keys unambiguous.
            const bool printable = (b >= 33 && b <= 126) || (b >= 161 && b <= 172) || (b >= 174 && b <= 255);
            t[static_cast<std::size_t>(b)] =
                platform::system::unicode::fromScalar(printable ? static_cast<char32_t>(b) : next++);
        }
        return t;
    }();
    return table;
}

std::vector<std::string> ByteLevelBpe::mapBytes(std::string_view piece) {
    const auto& table = byteChars();
    std::vector<std::string> symbols;
    symbols.reserve(piece.size());
    for (unsigned char c : piece) symbols.push_back(table[c]);
    return symbols;
}

// Each round joins the one pair with the lowest rank, the leftmost on a tie, and rescans, since a
// join creates new pairs; it stops when no pair has a rank.
void ByteLevelBpe::bpe(std::vector<std::string>& symbols) const {
    std::string key;
    while (symbols.size() >= 2) {
        std::int64_t best = std::numeric_limits<std::int64_t>::max();
        std::size_t at = symbols.size();
        for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
            key.assign(symbols[i]).append(1, ' ').append(symbols[i + 1]);
            const auto it = mergeRank_.find(key);
            if (it != mergeRank_.end() && (at == symbols.size() || it->second < best)) {
                best = it->second;
                at = i;
            }
        }
        if (at == symbols.size()) return;
        symbols[at] += symbols[at + 1];
        symbols.erase(symbols.begin() + static_cast<std::ptrdiff_t>(at) + 1);
    }
}

void ByteLevelBpe::encode(std::string_view text, std::vector<std::int64_t>& out) const {
    if (text.empty()) return;
    for (const auto& match : splitRegex_->allMatches(text)) {
        std::vector<std::string> symbols = mapBytes(match.text);
        bpe(symbols);
        for (const auto& s : symbols) {
            const auto it = vocab_.find(s);
            // A symbol missing from the vocabulary is skipped and adds no id.
            if (it != vocab_.end()) out.push_back(it->second);
        }
    }
}

}  // namespace zuruduve
