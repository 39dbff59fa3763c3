/*
 * Translates raw codes into element types and element types into printable names. Codes read from
 * outside belong in the first mapping, since a plain cast would accept any integer.
 */
#include "platform/ml/MLMultiArrayDataType.hpp"

namespace ml {

std::optional<MLMultiArrayDataType> dataTypeFromRawValue(std::int32_t raw) noexcept {
    switch (raw) {
        case 65552: return MLMultiArrayDataType::Float16;
        case 65568: return MLMultiArrayDataType::Float32;
        case 65600: return MLMultiArrayDataType::Float64;
        case 131104: return MLMultiArrayDataType::Int32;
        case 131080: return MLMultiArrayDataType::Int8;
        default: return std::nullopt;
    }
}

std::string_view dataTypeName(MLMultiArrayDataType t) noexcept {
    switch (t) {
        case MLMultiArrayDataType::Float16: return "Float16";
        case MLMultiArrayDataType::Float32: return "Float32";
        case MLMultiArrayDataType::Float64: return "Float64";
        case MLMultiArrayDataType::Int32: return "Int32";
        case MLMultiArrayDataType::Int8: return "Int8";
    }
    // Reached only when a cast has produced a value that is none of the enumerators.
    return "Unknown";
}

}  // namespace ml
