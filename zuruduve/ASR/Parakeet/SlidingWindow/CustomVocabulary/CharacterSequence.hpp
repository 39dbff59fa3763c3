#pragma once
// A text as its list of user-perceived characters (extended grapheme
// clusters), each held in canonical decomposition so that two elements are
// equal exactly when the characters are canonically equivalent. Splitting is
// the costly part of StringUtils::levenshteinDistance; the BK-tree compares
// one query with many keys, so it splits each key once and measures the same
// distance on the split forms, stopping early past its search radius.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zuruduve {

class CharacterSequence {
public:
    CharacterSequence() = default;
    explicit CharacterSequence(std::string_view text);

    std::size_t size() const { return codes_.size(); }
    bool empty() const { return codes_.empty(); }

    // Levenshtein distance with unit costs, counted in characters.
    static int editDistance(const CharacterSequence& a, const CharacterSequence& b);
    // Same, but gives up once the distance must exceed `bound`, returning
    // bound + 1; exact whenever the distance is at most `bound`.
    static int boundedEditDistance(const CharacterSequence& a, const CharacterSequence& b, int bound);

private:
    // One code per character: the decomposed character's bytes packed into
    // the code when they fit (nearly always), else a flagged index into
    // `long_`, whose strings are compared when two such codes meet.
    static constexpr std::uint64_t kLongFlag = std::uint64_t{1} << 63;
    bool same(std::size_t i, const CharacterSequence& other, std::size_t j) const {
        std::uint64_t x = codes_[i], y = other.codes_[j];
        if ((x & y & kLongFlag) != 0) return long_[x & ~kLongFlag] == other.long_[y & ~kLongFlag];
        return x == y;
    }
    void append(std::string_view decomposed);

    std::vector<std::uint64_t> codes_;
    std::vector<std::string> long_;
};

}  // namespace zuruduve
