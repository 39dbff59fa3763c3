#pragma once
// Phoneme-to-token vocabulary of the Kokoro stage models ("vocab.json").
// Keys are single characters compared under canonical equivalence (stored
// in NFC); encoding looks up one Unicode scalar at a time.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/system/KeyedHash.hpp"

namespace zuruduve {

class RaveziVudVocab {
public:
    using Map = platform::system::KeyedStringMap<std::int32_t>;

    // Wraps a ready map; keys are normalised to NFC (of several spellings of
    // one key the NFC one wins, else the first in byte order), nothing else
    // is checked.
    explicit RaveziVudVocab(Map map = {});

    // Throws RaveziVudError::vocabMissing when nothing is at the path,
    // vocabParseFailed for a top level that is no object or an id outside
    // 32 bits; read errors (std::filesystem::filesystem_error) and JSON
    // syntax errors (nlohmann::json::parse_error) pass through.
    static RaveziVudVocab load(const std::filesystem::path& url);

    // Unicode scalars of the text: the unit of the 510 limit and the voice row.
    static std::int64_t phonemeLength(std::string_view phonemes);

    // 0, the ids of the scalars found in the map (unknown ones are dropped),
    // 0. Throws RaveziVudError::phonemeSequenceTooLong above 510 scalars.
    std::vector<std::int32_t> encode(std::string_view phonemes) const;

    const Map& map() const noexcept { return map_; }

private:
    Map map_;
    // Single-scalar keys, for encode.
    std::unordered_map<char32_t, std::int32_t, platform::system::KeyedHash> scalarIds_;
};

}  // namespace zuruduve
