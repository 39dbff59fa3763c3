#pragma once
// Kernels over weights kept in their stored precision (fp16, int8, uint8):
// expansion of a run into float32 and fused dot products with float32
// activations and float32 accumulation. One binary serves every x86-64 (and
// every aarch64): the instruction set is chosen once at first use (AVX-512,
// AVX2+FMA+F16C, NEON, or the portable path), capped by ZURUDUVE_ML_ISA
// ("generic", "avx2", "avx512", "neon").
#include <cstddef>
#include <cstdint>
#include <optional>

namespace platform::accel {

// Ordered within a family (x86: avx2 < avx512); neon is ARM's only one.
enum class Isa { generic, neon, avx2, avx512 };

const char* isaName(Isa isa) noexcept;
// The best instruction set this CPU (and OS) supports.
Isa cpuIsa() noexcept;
// The instruction set a setting asks for, never above `best`; unset, empty or
// unknown settings give `best`, one of the other family ("avx2" on an ARM
// CPU) the portable path.
Isa isaForSetting(const char* setting, Isa best) noexcept;
// The instruction set in use: ZURUDUVE_ML_ISA is read once, at first call.
Isa activeIsa() noexcept;
// Forces a path (capped by cpuIsa()) for tests and benchmarks; nullopt
// returns to the chosen one.
void overrideIsa(std::optional<Isa> isa) noexcept;

// dst[i] = src[i] as float.
void expandHalf(const std::uint16_t* src, std::size_t n, float* dst) noexcept;
// dst[i] = scale * (src[i] - zero).
void expandInt8(const std::int8_t* src, std::size_t n, float scale, float zero, float* dst) noexcept;
void expandUint8(const std::uint8_t* src, std::size_t n, float scale, float zero, float* dst) noexcept;

// Sum of w[i] * x[i] over n elements, accumulated in float32.
float dotHalf(const std::uint16_t* w, const float* x, std::size_t n) noexcept;
float dotInt8(const std::int8_t* w, const float* x, std::size_t n) noexcept;
float dotUint8(const std::uint8_t* w, const float* x, std::size_t n) noexcept;
float dotFloat(const float* w, const float* x, std::size_t n) noexcept;

// Spreads consecutive values over the set bits of `bits` (LSB first, n <= 64
// positions): dst[i] = the next value of src when bit i is set, else 0
// (int8: scale * (q - zero)). `available` values may be read at src. Returns
// the values used. For floats dst may lie before the values it spreads (each
// value is read before a write can reach it), so a run can be spread in
// place from its end.
std::size_t spreadFloat(const float* src, std::size_t available, std::uint64_t bits, std::size_t n, float* dst) noexcept;
std::size_t spreadHalf(const std::uint16_t* src, std::size_t available, std::uint64_t bits, std::size_t n, float* dst) noexcept;
std::size_t spreadInt8(const std::int8_t* src, std::size_t available, std::uint64_t bits, std::size_t n, float scale, float zero,
                       float* dst) noexcept;

}  // namespace platform::accel
