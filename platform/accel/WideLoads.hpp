#pragma once
// Eight stored values (fp32, fp16, int8, uint8) widened to the float lanes
// of a ymm register (AVX2 + F16C), for the kernels that convert weights as
// they read them. x86 only; callers choose them by the instruction set.
#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace platform::accel::wide {

#define ZURUDUVE_WIDE_AVX2 __attribute__((target("avx2,fma,f16c")))

ZURUDUVE_WIDE_AVX2 inline __m256 load8(const float* p) noexcept { return _mm256_loadu_ps(p); }
ZURUDUVE_WIDE_AVX2 inline __m256 load8(const std::uint16_t* p) noexcept {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
ZURUDUVE_WIDE_AVX2 inline __m256 load8(const std::int8_t* p) noexcept {
    return _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}
ZURUDUVE_WIDE_AVX2 inline __m256 load8(const std::uint8_t* p) noexcept {
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}
// The first n < 8 values at p, zeros after them (AVX2 masks only 32-bit lanes).
template <class T>
ZURUDUVE_WIDE_AVX2 inline __m256 load8(const T* p, std::size_t n) noexcept {
    alignas(32) T t[8] = {};
    std::memcpy(t, p, n * sizeof(T));
    return load8(static_cast<const T*>(t));
}

#undef ZURUDUVE_WIDE_AVX2

}  // namespace platform::accel::wide
#endif
