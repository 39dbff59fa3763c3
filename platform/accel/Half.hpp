#pragma once
// IEEE binary16 <-> binary32 conversion: single values and planar buffers.
// Buffer conversions use the CPU's F16C instructions when present, and
// Advanced SIMD on aarch64.
#include <cstddef>
#include <cstdint>

namespace platform::accel {

float halfToFloat(std::uint16_t h) noexcept;
// Rounds to nearest even; overflow gives infinity, NaN stays NaN.
std::uint16_t floatToHalf(float f) noexcept;

void halfToFloat(const std::uint16_t* src, float* dst, std::size_t count) noexcept;
void floatToHalf(const float* src, std::uint16_t* dst, std::size_t count) noexcept;
// dst = src rounded to the nearest fp16 value, as floats (src == dst allowed).
void roundToHalf(const float* src, float* dst, std::size_t count) noexcept;

// Upper 16 bits of a binary32.
float bfloat16ToFloat(std::uint16_t b) noexcept;
// 8-bit floats: E4M3FN (bias 7, no infinities) and E5M2 (bias 15).
float float8E4M3ToFloat(std::uint8_t v) noexcept;
float float8E5M2ToFloat(std::uint8_t v) noexcept;

}  // namespace platform::accel
