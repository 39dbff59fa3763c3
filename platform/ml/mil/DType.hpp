#pragma once
// Element types of ML Program values and their text tokens.
#include <cstdint>
#include <optional>
#include <string_view>

namespace ml::mil {

enum class DType : std::uint8_t {
    invalid,
    boolean,
    string,
    fp16,
    fp32,
    fp64,
    bf16,
    fp8e4m3,
    fp8e5m2,
    int4,
    int8,
    int16,
    int32,
    int64,
    uint1,
    uint2,
    uint3,
    uint4,
    uint6,
    uint8,
    uint16,
    uint32,
    uint64,
};

std::optional<DType> dtypeFromToken(std::string_view token) noexcept;
std::string_view dtypeToken(DType t) noexcept;
bool isFloat(DType t) noexcept;
bool isInteger(DType t) noexcept;  // booleans excluded
bool isSigned(DType t) noexcept;
// Bits per element in packed storage (1 for booleans).
int bitWidth(DType t) noexcept;
// Blob file element codes (1 Float16 ... 17 Float8 E5M2).
std::optional<DType> dtypeFromBlobCode(std::uint32_t code) noexcept;
std::uint32_t blobCode(DType t) noexcept;  // 0 when the type has no blob code

}  // namespace ml::mil
