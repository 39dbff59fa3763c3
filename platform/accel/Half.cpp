/*
 * Converts between binary32 and the smaller float formats by moving sign, exponent and mantissa
 * bits. The single-value functions define the conversion in portable code. The buffer functions
 * pick a path: F16C if a cached CPU check passes, Advanced SIMD on aarch64, or a plain loop over
 * the single-value functions. The vector loops also finish their last few elements with those
 * functions. The 8-bit and bfloat16 decoders are single-value only.
 */
#include "platform/accel/Half.hpp"

#include <cmath>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define ACCEL_HAVE_X86 1
#endif
#if defined(__aarch64__)
#include <arm_neon.h>
#define ACCEL_HAVE_NEON 1
#endif

namespace platform::accel {

namespace {

// Goes through memcpy because reading a float through an integer pointer would break the aliasing
// rules.
std::uint32_t bitsOf(float f) noexcept {
    std::uint32_t u;
    std::memcpy(&u, &f, 4);
    return u;
}
float floatOf(std::uint32_t u) noexcept {
    float f;
    std::memcpy(&f, &u, 4);
    return f;
}

#ifdef ACCEL_HAVE_X86
bool detectF16c() noexcept {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    // OSXSAVE has to be checked before xgetbv runs, since that instruction faults when the OS has
    // not enabled it. The AVX bit alone shows what the CPU can do, not that the OS preserves the
    // wide registers.
    const bool osxsave = c & (1u << 27), avx = c & (1u << 28), f16c = c & (1u << 29);
    if (!osxsave || !avx || !f16c) return false;
    unsigned lo, hi;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    return (lo & 6u) == 6u;  // the OS saves the SSE and AVX registers
}

// The static runs the detection once, on first use, and its initialisation is thread-safe.
bool hasF16c() noexcept {
    static const bool has = detectF16c();
    return has;
}

// The target attribute lets this function use AVX and F16C in a build for a baseline CPU, so call
// it only after hasF16c() returned true.
__attribute__((target("avx,f16c"))) void halfToFloatF16c(const std::uint16_t* src, float* dst, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m128i h = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(h));
    }
    for (; i < n; ++i) dst[i] = halfToFloat(src[i]);
}

__attribute__((target("avx,f16c"))) void floatToHalfF16c(const float* src, std::uint16_t* dst, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 f = _mm256_loadu_ps(src + i);
        // The rounding mode is given in the instruction, so the thread's current MXCSR mode does
        // not matter.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm256_cvtps_ph(f, _MM_FROUND_TO_NEAREST_INT));
    }
    for (; i < n; ++i) dst[i] = floatToHalf(src[i]);
}

__attribute__((target("avx,f16c"))) void roundToHalfF16c(const float* src, float* dst, std::size_t n) noexcept {
    std::size_t i = 0;
    // Each group of eight is loaded in full before it is stored to the same offsets, which is what
    // lets src equal dst.
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(_mm256_cvtps_ph(_mm256_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT)));
    for (; i < n; ++i) dst[i] = halfToFloat(floatToHalf(src[i]));
}
#endif

#ifdef ACCEL_HAVE_NEON
// Advanced SIMD converts fp16 in its base set (fcvtl, fcvtn), so every
// aarch64 CPU takes these: eight values a step, one 128-bit load or store
// of halves against two of floats. NaNs keep their payload's top bits, as
// F16C's do.
void halfToFloatNeon(const std::uint16_t* src, float* dst, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const float16x8_t h = vreinterpretq_f16_u16(vld1q_u16(src + i));
        vst1q_f32(dst + i, vcvt_f32_f16(vget_low_f16(h)));
        vst1q_f32(dst + i + 4, vcvt_high_f32_f16(h));
    }
    for (; i < n; ++i) dst[i] = halfToFloat(src[i]);
}

void floatToHalfNeon(const float* src, std::uint16_t* dst, std::size_t n) noexcept {
    std::size_t i = 0;
    // fcvtn rounds by the thread's FPCR mode, which is nearest-even by default.
    for (; i + 8 <= n; i += 8)
        vst1q_u16(dst + i, vreinterpretq_u16_f16(vcvt_high_f16_f32(vcvt_f16_f32(vld1q_f32(src + i)), vld1q_f32(src + i + 4))));
    for (; i < n; ++i) dst[i] = floatToHalf(src[i]);
}

void roundToHalfNeon(const float* src, float* dst, std::size_t n) noexcept {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) vst1q_f32(dst + i, vcvt_f32_f16(vcvt_f16_f32(vld1q_f32(src + i))));
    for (; i < n; ++i) dst[i] = halfToFloat(floatToHalf(src[i]));
}
#endif

}  // namespace

float halfToFloat(std::uint16_t h) noexcept {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t exp = (h >> 10) & 0x1fu;
    std::uint32_t mant = h & 0x3ffu;
    if (exp == 0) {
        if (mant == 0) return floatOf(sign);
        // Subnormal: normalise.
        int e = -1;
        // Shifts the leading one up to the implicit bit, counting steps in e. For h = 0x0001 that
        // takes ten shifts, so e = 9 and the exponent field is 127 - 15 - 9 = 103, which is 2^-24.
        do {
            ++e;
            mant <<= 1;
        } while ((mant & 0x400u) == 0);
        mant &= 0x3ffu;
        return floatOf(sign | (static_cast<std::uint32_t>(127 - 15 - e) << 23) | (mant << 13));
    }
    // A zero mantissa gives infinity; for a NaN the payload moves up and the quiet bit is set.
    if (exp == 0x1f) return floatOf(sign | 0x7f800000u | (mant << 13) | (mant ? 0x400000u : 0u));
    // Rebiases from 15 to 127: 0x3c00 has exponent 15, which becomes 127, giving 1.0.
    return floatOf(sign | ((exp + 127 - 15) << 23) | (mant << 13));
}

std::uint16_t floatToHalf(float f) noexcept {
    const std::uint32_t u = bitsOf(f);
    const std::uint16_t sign = static_cast<std::uint16_t>((u >> 16) & 0x8000u);
    // With the sign removed, the bit patterns order like the magnitudes, so the range checks below
    // are integer comparisons.
    const std::uint32_t absu = u & 0x7fffffffu;
    if (absu >= 0x7f800000u) {  // inf or NaN
        return static_cast<std::uint16_t>(sign | 0x7c00u | (absu > 0x7f800000u ? 0x200u : 0u));
    }
    // 65520 lies halfway between 65504, the largest finite half, and 65536; the tie goes up to
    // even.
    if (absu >= 0x477ff000u) return static_cast<std::uint16_t>(sign | 0x7c00u);  // rounds to >= 65520: inf
    if (absu < 0x38800000u) {
        // Result is subnormal or zero: scale by 2^24 and round.
        if (absu < 0x33000000u) return sign;  // below half of the smallest subnormal
        const std::uint32_t exp = absu >> 23;
        const std::uint32_t mant = (absu & 0x7fffffu) | 0x800000u;
        // Here exp runs from 102 to 112, so shift runs from 24 to 14. The value 2^-24 has exp 103
        // and shift 23, which leaves v = 1, the smallest subnormal.
        const std::uint32_t shift = 126 - exp;  // 14 + (113 - exp) - ... yields subnormal mantissa
        std::uint32_t v = mant >> shift;
        const std::uint32_t rem = mant & ((1u << shift) - 1u);
        const std::uint32_t half = 1u << (shift - 1);
        // Ties go to the even v: 2^-25 leaves v = 0 with rem equal to half, and stays zero. A
        // carry out of the mantissa gives 0x400, which is already the encoding of the smallest
        // normal half.
        if (rem > half || (rem == half && (v & 1u))) ++v;
        return static_cast<std::uint16_t>(sign | v);
    }
    // Exponent and mantissa stay together as one integer: 1.0 is 0x3f800000, becomes 0x07800000,
    // and shifted by 13 gives 0x3c00.
    std::uint32_t v = absu - 0x38000000u;  // rebias exponent 127 -> 15
    const std::uint32_t rem = v & 0x1fffu;
    v >>= 13;
    // A carry may run on into the exponent, which is the right next value; the overflow check
    // above keeps it from reaching infinity. On ties, 0x3f801000 stays at 0x3c00 while 0x3f803000
    // goes from 0x3c01 to 0x3c02.
    if (rem > 0x1000u || (rem == 0x1000u && (v & 1u))) ++v;
    return static_cast<std::uint16_t>(sign | v);
}

void halfToFloat(const std::uint16_t* src, float* dst, std::size_t count) noexcept {
#ifdef ACCEL_HAVE_X86
    if (hasF16c()) return halfToFloatF16c(src, dst, count);
#endif
#ifdef ACCEL_HAVE_NEON
    return halfToFloatNeon(src, dst, count);
#endif
    // Reached on x86 without F16C and on other CPUs; on aarch64 the return above always comes
    // first.
    for (std::size_t i = 0; i < count; ++i) dst[i] = halfToFloat(src[i]);
}

void floatToHalf(const float* src, std::uint16_t* dst, std::size_t count) noexcept {
#ifdef ACCEL_HAVE_X86
    if (hasF16c()) return floatToHalfF16c(src, dst, count);
#endif
#ifdef ACCEL_HAVE_NEON
    return floatToHalfNeon(src, dst, count);
#endif
    for (std::size_t i = 0; i < count; ++i) dst[i] = floatToHalf(src[i]);
}

void roundToHalf(const float* src, float* dst, std::size_t count) noexcept {
#ifdef ACCEL_HAVE_X86
    if (hasF16c()) return roundToHalfF16c(src, dst, count);
#endif
#ifdef ACCEL_HAVE_NEON
    return roundToHalfNeon(src, dst, count);
#endif
    for (std::size_t i = 0; i < count; ++i) dst[i] = halfToFloat(floatToHalf(src[i]));
}

// Exact for every input, since the lower 16 mantissa bits are simply zero.
float bfloat16ToFloat(std::uint16_t b) noexcept { return floatOf(static_cast<std::uint32_t>(b) << 16); }

float float8E4M3ToFloat(std::uint8_t v) noexcept {
    const bool neg = v & 0x80u;
    const int exp = (v >> 3) & 0xf;
    const int mant = v & 0x7;
    float r;
    // Only 0x7f and 0xff are NaN. The other codes with exponent 15 are ordinary numbers, up to
    // 0x7e = 1.75 * 2^8 = 448.
    if (exp == 0xf && mant == 0x7) return std::nanf("");
    // Exponent 0 has no implicit one and keeps the scale of exponent 1, so 0x01 is 1/8 * 2^-6 =
    // 2^-9.
    if (exp == 0) r = std::ldexp(static_cast<float>(mant) / 8.0f, -6);
    else r = std::ldexp(1.0f + static_cast<float>(mant) / 8.0f, exp - 7);
    return neg ? -r : r;
}

float float8E5M2ToFloat(std::uint8_t v) noexcept {
    // E5M2 has binary16's sign and exponent layout with the mantissa cut to two bits, so the byte
    // is the upper half of a binary16: 0x3c becomes 0x3c00, which is 1.0. Infinities, NaNs and
    // subnormals follow from halfToFloat.
    return halfToFloat(static_cast<std::uint16_t>(static_cast<std::uint16_t>(v) << 8));
}

}  // namespace platform::accel
