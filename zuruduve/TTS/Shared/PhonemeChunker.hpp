#pragma once
// Cuts a phoneme string into pieces no longer than a model accepts, cutting
// after the rightmost white space or boundary punctuation in each window, or
// hard at the limit when there is neither.
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace zuruduve {

struct PhonemeChunker {
    // , . ; : ! ? … —
    static const std::set<std::string>& defaultBoundaryPunctuation();

    // Lengths count Unicode scalars when `countsUnicodeScalars` is set, else
    // characters (grapheme clusters). Chunks are trimmed of white space and
    // newlines; empty ones are dropped. A `maxLength` below 1 throws
    // std::invalid_argument.
    static std::vector<std::string> chunk(std::string_view text, int maxLength,
                                          const std::set<std::string>& boundaryPunctuation,
                                          bool countsUnicodeScalars);
};

}  // namespace zuruduve
