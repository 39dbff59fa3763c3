#pragma once
// A text as its list of user-perceived characters (extended grapheme
// clusters), each held in canonical decomposition so that two elements are
// equal exactly when the characters are canonically equivalent. Splitting is
// the costly part of an edit distance; indexes that compare one text with
// many keep the split form.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zuruduve {

class CharacterSequence {
public:
    CharacterSequence() = default;
    explicit CharacterSequence(std::string_view text);

    std::size_t size() const { return characters_.size(); }
    bool empty() const { return characters_.empty(); }
    const std::vector<std::string>& characters() const { return characters_; }

    // Levenshtein distance with unit costs, counted in characters.
    static int editDistance(const CharacterSequence& a, const CharacterSequence& b);
    // Same, but gives up once the distance must exceed `bound`, returning
    // bound + 1; exact whenever the distance is at most `bound`.
    static int boundedEditDistance(const CharacterSequence& a, const CharacterSequence& b, int bound);

private:
    std::vector<std::string> characters_;
};

}  // namespace zuruduve
