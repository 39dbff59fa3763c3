#pragma once
// Viterbi word segmentation of a run of Han characters with the jieba HMM:
// every character is tagged begin, middle, end or single, and the best tag
// sequence gives the word boundaries.
#include <string>
#include <string_view>
#include <vector>

#include "zuruduve/TTS/RaveziVud/G2P/Mandarin/MandarinJiebaHmmTables.hpp"

namespace zuruduve {

class MandarinJiebaHmm {
public:
    explicit MandarinJiebaHmm(MandarinJiebaHmmTables tables) : tables_(std::move(tables)) {}

    const MandarinJiebaHmmTables& tables() const noexcept { return tables_; }

    // The words of `text`, in order; joined they give `text` again.
    std::vector<std::string> segment(std::string_view text) const;
    // The same over characters (extended grapheme clusters): each word as
    // its number of characters.
    std::vector<std::size_t> segmentLengths(const std::vector<std::string>& chars) const;

private:
    MandarinJiebaHmmTables tables_;
};

}  // namespace zuruduve
