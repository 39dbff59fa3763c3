#pragma once
// Pseudo-words for the vocabulary benchmarks: syllable chains that look like
// names and jargon, reproducible from a seed.
#include <random>
#include <string>
#include <vector>

namespace vocabbench {

inline std::vector<std::string> pseudoWords(std::size_t count, unsigned seed) {
    static const char* syllables[] = {"ka", "ru", "du", "ve", "lo", "mi", "sen", "tor", "bel", "an", "qui", "zo",
                                      "pra", "nel", "ost", "ir", "fa", "gle", "wen", "dra", "cy", "po", "li", "mar"};
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> length(2, 4);
    std::uniform_int_distribution<int> pick(0, static_cast<int>(std::size(syllables)) - 1);
    std::vector<std::string> out;
    out.reserve(count);
    while (out.size() < count) {
        std::string w;
        for (int i = length(rng); i > 0; --i) w += syllables[pick(rng)];
        out.push_back(std::move(w));
    }
    return out;
}

}  // namespace vocabbench
