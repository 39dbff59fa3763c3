#pragma once
// Element types of multi-arrays, with the original platform's raw codes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace ml {

enum class MLMultiArrayDataType : std::int32_t {
    Float16 = 65552,
    Float32 = 65568,
    Float64 = 65600,
    Int32 = 131104,
    Int8 = 131080,
    // Aliases the original platform also names.
    Float = Float32,
    Double = Float64,
};

constexpr std::int32_t rawValue(MLMultiArrayDataType t) noexcept { return static_cast<std::int32_t>(t); }
std::optional<MLMultiArrayDataType> dataTypeFromRawValue(std::int32_t raw) noexcept;
// Bytes per element: the low byte of the raw code counts bits.
constexpr std::size_t elementSize(MLMultiArrayDataType t) noexcept {
    return static_cast<std::size_t>(rawValue(t) & 0xff) / 8;
}
// "Float16", "Float32", "Float64", "Int32", "Int8".
std::string_view dataTypeName(MLMultiArrayDataType t) noexcept;

}  // namespace ml
