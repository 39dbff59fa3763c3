#pragma once
// The style table of one Kokoro voice: 510 rows of 256 floats, row r for an
// utterance of r + 1 phonemes; values 0-127 of a row are the timbre half,
// 128-255 the prosody ("s") half. Stored on disk as 522,240 bytes of
// little-endian floats (".bin"), or published as JSON rows "1" to "510".
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zuruduve {

class RaveziVudVoicePack {
public:
    static constexpr std::size_t elementCount = 510 * 256;
    static constexpr std::size_t binaryByteCount = elementCount * 4;  // 522,240

    struct Slice {
        std::vector<float> styleS;       // 128 values
        std::vector<float> styleTimbre;  // 128 values
    };

    // Throws RaveziVudError::invalidVoicePack unless there are exactly 130,560 values.
    explicit RaveziVudVoicePack(std::vector<float> storage);

    // A binary pack. Throws RaveziVudError::voicePackMissing when nothing is
    // at the path, invalidVoicePack for a wrong size; read errors pass through.
    static RaveziVudVoicePack load(const std::filesystem::path& url);
    // A JSON pack. Throws RaveziVudError::invalidVoicePack for a top level
    // that is no object or a missing or malformed row; JSON syntax errors
    // (nlohmann::json::parse_error) pass through.
    static RaveziVudVoicePack loadFromJSON(std::string_view bytes);
    // Checks and decodes a binary pack held in memory (the same rules as load).
    static RaveziVudVoicePack fromBinary(std::string_view bytes);

    // The pack in the binary form: 522,240 bytes.
    std::string binaryData() const;

    // The style halves for `length` phonemes (row length - 1, clamped to 0...509).
    Slice slice(std::int64_t length) const;

    const std::vector<float>& storage() const noexcept { return storage_; }
    bool operator==(const RaveziVudVoicePack& other) const { return storage_ == other.storage_; }

private:
    std::vector<float> storage_;
};

}  // namespace zuruduve
