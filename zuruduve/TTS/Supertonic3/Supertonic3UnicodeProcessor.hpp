#pragma once
// Normalises one chunk, wraps it in its language tag and maps each Unicode
// scalar to its id through the table of "unicode_indexer.json".
#include <cstdint>
#include <string>
#include <vector>

namespace zuruduve {

struct Supertonic3UnicodeProcessor {
    std::vector<std::int64_t> indexer;

    struct Encoded {
        std::vector<std::vector<std::int64_t>> ids;          // one row of 128 per text
        std::vector<std::vector<std::vector<float>>> mask;  // text, one row, 128 positions
    };

    // Throws Supertonic3Error::unsupportedLanguage for the first code not among the 32.
    Encoded encode(const std::vector<std::string>& texts, const std::vector<std::string>& languages) const;
    static std::string preprocess(const std::string& text, const std::string& lang);
    static std::vector<std::vector<std::vector<float>>> mask(const std::vector<std::int64_t>& lengths,
                                                             std::int64_t maxLen);

    // The decoded table: a JSON array of integers (a zero fraction allowed),
    // at most maxIndexerEntries of them. Throws std::runtime_error.
    static std::vector<std::int64_t> decodeIndexer(const std::string& json);
    static constexpr std::size_t maxIndexerEntries = 0x110000;
};

}  // namespace zuruduve
