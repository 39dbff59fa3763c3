/*
 * Parses a metadata file into a JSON object and hands out its numbers and shapes. Lookups return
 * nothing or a fallback when a key is absent or holds another kind of value, while the check
 * methods throw when a value is out of bounds. A lookup tests no range, so the matching check must
 * run before a value is used as a size.
 */
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronMetadataReader.hpp"

#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>
#include <system_error>

#include "platform/system/JsonReader.hpp"
#include "zuruduve/ASR/Parakeet/ASRError.hpp"

namespace zuruduve {

namespace {

std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        // A failed open may leave errno at 0, which would read as success, so ENOENT stands in.
        const int code = errno != 0 ? errno : ENOENT;
        throw std::filesystem::filesystem_error("cannot read file", file, std::error_code(code, std::generic_category()));
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad())
        throw std::filesystem::filesystem_error("cannot read file", file, std::make_error_code(std::errc::io_error));
    return bytes;
}

}  // namespace

NemotronMetadataReader::NemotronMetadataReader(const std::filesystem::path& file, std::string what)
    : what_(std::move(what)), document_(platform::system::JsonReader::parse(readFile(file))) {
    if (!document_.is_object()) throw ASRError::processingFailed("Invalid " + what_ + " format");
}

std::optional<std::int64_t> NemotronMetadataReader::integral(const nlohmann::json& v) {
    constexpr auto hi = std::numeric_limits<std::int64_t>::max();
    constexpr auto lo = std::numeric_limits<std::int64_t>::min();
    if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        return u > static_cast<std::uint64_t>(hi) ? hi : static_cast<std::int64_t>(u);
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        // 3.0 counts as 3, while 3.5, infinity and NaN give nothing.
        if (!std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
        // The bounds are 2^63 and -2^63 as doubles. The first does not fit in 64 signed bits,
        // hence >=, while the second does, hence the strict < below. Casting a value outside them
        // would be undefined.
        if (d >= 9223372036854775808.0) return hi;
        if (d < -9223372036854775808.0) return lo;
        return static_cast<std::int64_t>(d);
    }
    return std::nullopt;
}

std::optional<std::int64_t> NemotronMetadataReader::integer(const char* key) const {
    const auto it = document_.find(key);
    if (it == document_.end()) return std::nullopt;
    return integral(*it);
}

std::vector<std::int64_t> NemotronMetadataReader::shape(const char* key,
                                                        const std::vector<std::int64_t>& fallback) const {
    const auto it = document_.find(key);
    if (it == document_.end() || !it->is_array()) return fallback;
    std::vector<std::int64_t> out;
    // The cap keeps a long array in the file from setting the size of the first allocation; the
    // vector still grows when needed.
    out.reserve(std::min<std::size_t>(it->size(), 8));
    for (const auto& element : *it) {
        const auto n = integral(element);
        // One bad element discards the whole array: [1, "x", 3] gives the fallback, not [1, 3].
        if (!n) return fallback;
        out.push_back(*n);
    }
    return out;
}

void NemotronMetadataReader::invalid(const char* key) const {
    throw ASRError::processingFailed("Invalid " + what_ + " value for " + key);
}

void NemotronMetadataReader::checkSize(const char* key, std::int64_t value) const {
    if (value < 1 || value > maxSize) invalid(key);
}

void NemotronMetadataReader::checkCache(const char* key, std::int64_t value, std::int64_t total) const {
    if (value < 0 || value > total) invalid(key);
}

// Negative ids pass. The range ensures that narrowing to 32 bits, as resetDecodeStates does with
// the blank id, keeps the value.
void NemotronMetadataReader::checkId(const char* key, std::int64_t value) const {
    if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max())
        invalid(key);
}

void NemotronMetadataReader::checkShape(const char* key, const std::vector<std::int64_t>& shape) const {
    if (shape.size() != 4) invalid(key);
    std::int64_t elements = 1;
    for (const std::int64_t d : shape) {
        if (d < 1 || d > maxShapeElements) invalid(key);
        elements *= d;  // stays below 2^56 while each factor and the running product are at most 2^28
        // Tested after each factor, so the next product starts from a bounded one. [1, 24, 70,
        // 1024] has 1720320 elements, below the limit of 268435456.
        if (elements > maxShapeElements) invalid(key);
    }
}

}  // namespace zuruduve
