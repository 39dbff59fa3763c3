/*
 * Maps element types to their text tokens, storage widths and blob file codes, and back. One
 * constant table holds these facts, and each lookup scans it in order, so the first matching row
 * wins. The float, integer and sign tests list their types by hand instead, so a new type has to
 * be added there as well as in the table.
 */
#include "platform/ml/mil/DType.hpp"

#include <array>
#include <utility>

namespace ml::mil {

namespace {
struct Entry {
    DType type;
    std::string_view token;
    int bits;
    std::uint32_t blob;
};
// The array size has to equal the number of rows: a larger one would add zeroed rows, which hold
// DType::invalid and an empty token that dtypeFromToken would then accept. A blob value of 0 means
// the type has no code, and several rows share it.
constexpr std::array<Entry, 22> kTable{{
    {DType::boolean, "bool", 1, 0},     {DType::string, "string", 0, 0},    {DType::fp16, "fp16", 16, 1},
    {DType::fp32, "fp32", 32, 2},       {DType::fp64, "fp64", 64, 0},       {DType::bf16, "bf16", 16, 5},
    {DType::fp8e4m3, "fp8e4m3fn", 8, 16}, {DType::fp8e5m2, "fp8e5m2", 8, 17}, {DType::int4, "int4", 4, 8},
    {DType::int8, "int8", 8, 4},        {DType::int16, "int16", 16, 6},     {DType::int32, "int32", 32, 14},
    {DType::int64, "int64", 64, 0},     {DType::uint1, "uint1", 1, 9},      {DType::uint2, "uint2", 2, 10},
    {DType::uint3, "uint3", 3, 12},     {DType::uint4, "uint4", 4, 11},     {DType::uint6, "uint6", 6, 13},
    {DType::uint8, "uint8", 8, 3},      {DType::uint16, "uint16", 16, 7},   {DType::uint32, "uint32", 32, 15},
    {DType::uint64, "uint64", 64, 0},
}};
const Entry* find(DType t) {
    for (const auto& e : kTable)
        if (e.type == t) return &e;
    return nullptr;
}
}  // namespace

std::optional<DType> dtypeFromToken(std::string_view token) noexcept {
    for (const auto& e : kTable)
        if (e.token == token) return e.type;
    // Spellings seen in other tools for the same types.
    if (token == "fp8e4m3") return DType::fp8e4m3;
    if (token == "bfloat16") return DType::bf16;
    return std::nullopt;
}

std::string_view dtypeToken(DType t) noexcept {
    const Entry* e = find(t);
    // The fallback text does not read back: dtypeFromToken gives nullopt for it.
    return e ? e->token : std::string_view("invalid");
}

bool isFloat(DType t) noexcept {
    return t == DType::fp16 || t == DType::fp32 || t == DType::fp64 || t == DType::bf16 || t == DType::fp8e4m3 ||
           t == DType::fp8e5m2;
}

bool isInteger(DType t) noexcept {
    switch (t) {
        case DType::int4: case DType::int8: case DType::int16: case DType::int32: case DType::int64:
        case DType::uint1: case DType::uint2: case DType::uint3: case DType::uint4: case DType::uint6:
        case DType::uint8: case DType::uint16: case DType::uint32: case DType::uint64:
            return true;
        default:
            return false;
    }
}

bool isSigned(DType t) noexcept {
    return t == DType::int4 || t == DType::int8 || t == DType::int16 || t == DType::int32 || t == DType::int64 ||
           isFloat(t);
}

int bitWidth(DType t) noexcept {
    const Entry* e = find(t);
    // Also 0 for string, whose row has no fixed width.
    return e ? e->bits : 0;
}

std::optional<DType> dtypeFromBlobCode(std::uint32_t code) noexcept {
    // Without this test, code 0 would match the first row that has no code, boolean.
    if (code == 0) return std::nullopt;
    for (const auto& e : kTable)
        if (e.blob == code) return e.type;
    return std::nullopt;
}

std::uint32_t blobCode(DType t) noexcept {
    const Entry* e = find(t);
    return e ? e->blob : 0;
}

}  // namespace ml::mil
