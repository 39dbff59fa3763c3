/*
 * Reads, writes and slices a voice's style table, held as one flat row-by-row float array. The
 * binary and JSON readers both end in the constructor, whose size check is what lets slicing and
 * serialising index the array without bounds checks of their own. Byte order is converted only at
 * the binary boundary, so in memory the values are in native order.
 */
#include "zuruduve/TTS/RaveziVud/RaveziVudVoicePack.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>

#include "platform/system/JsonReader.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudConstants.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudError.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudFiles.hpp"

namespace zuruduve {

// The byte copies and the factor 4 in the size arithmetic depend on this.
static_assert(sizeof(float) == 4);
// Ties the literal size in the header to the row and column constants that the slice arithmetic
// uses.
static_assert(RaveziVudVoicePack::elementCount ==
              static_cast<std::size_t>(RaveziVudConstants::voicePackRows * RaveziVudConstants::voicePackCols));

namespace {

constexpr std::size_t rows = static_cast<std::size_t>(RaveziVudConstants::voicePackRows);
constexpr std::size_t cols = static_cast<std::size_t>(RaveziVudConstants::voicePackCols);
constexpr std::size_t half = cols / 2;

// Going through memcpy reads the bits without breaking aliasing rules. 0x3F800000 becomes
// 0x0000803F, and a second swap restores it, so reading and writing share this function.
void byteSwapInPlace(std::vector<float>& values) {
    for (float& v : values) {
        std::uint32_t bits;
        std::memcpy(&bits, &v, 4);
        bits = ((bits & 0xffu) << 24) | ((bits & 0xff00u) << 8) | ((bits >> 8) & 0xff00u) | (bits >> 24);
        std::memcpy(&v, &bits, 4);
    }
}

// Out-of-range values become infinities, as a float conversion rounds them.
float narrowed(double d) {
    // Casting a double outside the float range is undefined behaviour, hence the explicit tests;
    // 1e39 becomes infinity.
    if (d > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
    if (d < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
    return static_cast<float>(d);
}

}  // namespace

RaveziVudVoicePack::RaveziVudVoicePack(std::vector<float> storage) : storage_(std::move(storage)) {
    // Tests the member, because the parameter has already been moved from.
    if (storage_.size() != elementCount)
        throw RaveziVudError::invalidVoicePack("expected " + std::to_string(elementCount) + " fp32 elements, got " +
                                               std::to_string(storage_.size()));
}

RaveziVudVoicePack RaveziVudVoicePack::load(const std::filesystem::path& url) {
    if (!RaveziVudFiles::itemExists(url)) throw RaveziVudError::voicePackMissing(url);
    return fromBinary(RaveziVudFiles::readWholeFile(url));
}

RaveziVudVoicePack RaveziVudVoicePack::fromBinary(std::string_view bytes) {
    // Must precede the division, which would silently discard trailing bytes. A file of 8 bytes
    // passes here and is refused by the constructor with "got 2".
    if (bytes.size() % 4 != 0)
        throw RaveziVudError::invalidVoicePack("file size " + std::to_string(bytes.size()) +
                                               " is not a multiple of sizeof(Float)=4");
    std::vector<float> values(bytes.size() / 4);
    // An empty view may carry a null pointer, which memcpy must not receive even for zero bytes.
    if (!bytes.empty()) std::memcpy(values.data(), bytes.data(), bytes.size());
    if constexpr (std::endian::native == std::endian::big) byteSwapInPlace(values);
    return RaveziVudVoicePack(std::move(values));
}

RaveziVudVoicePack RaveziVudVoicePack::loadFromJSON(std::string_view bytes) {
    const nlohmann::json document = platform::system::JsonReader::parse(bytes);
    if (!document.is_object()) throw RaveziVudError::invalidVoicePack("JSON voice pack is not an object");
    std::vector<float> values;
    values.reserve(elementCount);
    // Rows are fetched by number because the object iterates in string order, where "10" comes
    // before "2". Keys beyond the expected rows are ignored.
    for (std::size_t k = 1; k <= rows; ++k) {
        const auto it = document.find(std::to_string(k));
        const bool ok = it != document.end() && it->is_array() && it->size() == cols &&
                        std::all_of(it->begin(), it->end(), [](const nlohmann::json& v) { return v.is_number(); });
        if (!ok)
            throw RaveziVudError::invalidVoicePack("JSON voice pack row " + std::to_string(k) +
                                                   " missing or not 256 numbers");
        for (const auto& v : *it) values.push_back(narrowed(v.get<double>()));
    }
    return RaveziVudVoicePack(std::move(values));
}

std::string RaveziVudVoicePack::binaryData() const {
    std::string out(binaryByteCount, '\0');
    // The swap runs on a copy, since this method is const and storage_ must stay in native order.
    if constexpr (std::endian::native == std::endian::big) {
        std::vector<float> swapped = storage_;
        byteSwapInPlace(swapped);
        std::memcpy(out.data(), swapped.data(), binaryByteCount);
    } else {
        std::memcpy(out.data(), storage_.data(), binaryByteCount);
    }
    return out;
}

RaveziVudVoicePack::Slice RaveziVudVoicePack::slice(std::int64_t length) const {
    const std::int64_t last = static_cast<std::int64_t>(rows) - 1;
    // Lengths of 1 and below give row 0, 510 gives row 509, and 600 is also held at 509. Testing
    // for small lengths first keeps length - 1 from overflowing.
    const std::int64_t row = length <= 1 ? 0 : std::min(length - 1, last);
    // For length 3 the row is 2 and starts at element 512: timbre takes 512 to 639 and styleS 640
    // to 767.
    const float* base = storage_.data() + static_cast<std::size_t>(row) * cols;
    Slice out;
    out.styleTimbre.assign(base, base + half);
    out.styleS.assign(base + half, base + cols);
    return out;
}

}  // namespace zuruduve
