#pragma once
// Stored values (fp32, fp16, int8, uint8) widened to float32x4 registers,
// for the aarch64 kernels that convert weights as they read them. fp16 goes
// through fcvtl (base ARMv8 Advanced SIMD), bytes through sxtl/uxtl and
// scvtf/ucvtf; a 16-byte load feeds as many vectors as it holds values.
// Every loop over an array of registers is unrolled: an index known only at
// run time keeps the array in memory.
#if defined(__aarch64__)
#include <arm_neon.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace platform::accel::neon {

// v[0..V) = the 4 * V values at p.
template <int V>
inline void load(const float* p, float32x4_t (&v)[V]) noexcept {
#pragma GCC unroll 16
    for (int i = 0; i < V; ++i) v[i] = vld1q_f32(p + 4 * i);
}

template <int V>
inline void load(const std::uint16_t* p, float32x4_t (&v)[V]) noexcept {
    if constexpr (V == 1) {
        v[0] = vcvt_f32_f16(vreinterpret_f16_u16(vld1_u16(p)));
    } else {
        static_assert(V % 2 == 0);
#pragma GCC unroll 8
        for (int i = 0; i < V; i += 2) {
            const float16x8_t h = vreinterpretq_f16_u16(vld1q_u16(p + 4 * i));
            v[i] = vcvt_f32_f16(vget_low_f16(h));
            v[i + 1] = vcvt_high_f32_f16(h);
        }
    }
}

// Eight lanes of 16-bit integers, widened and converted (signed or not).
inline void widen(int16x8_t h, float32x4_t& lo, float32x4_t& hi) noexcept {
    lo = vcvtq_f32_s32(vmovl_s16(vget_low_s16(h)));
    hi = vcvtq_f32_s32(vmovl_high_s16(h));
}
inline void widen(uint16x8_t h, float32x4_t& lo, float32x4_t& hi) noexcept {
    lo = vcvtq_f32_u32(vmovl_u16(vget_low_u16(h)));
    hi = vcvtq_f32_u32(vmovl_high_u16(h));
}

// Four bytes in the low lanes of a register: one 32-bit load (ldr s, which
// takes a register offset, where a duplicating load would need an add).
inline float32x2_t load4Bytes(const void* p) noexcept {
    float word;
    std::memcpy(&word, p, 4);
    return vset_lane_f32(word, vdup_n_f32(0.0f), 0);
}

// Bytes widened to 16-bit lanes: 4 (in the low half), 8, or 16 (two halves).
inline int16x8_t widen4Bytes(const std::int8_t* p) noexcept { return vmovl_s8(vreinterpret_s8_f32(load4Bytes(p))); }
inline uint16x8_t widen4Bytes(const std::uint8_t* p) noexcept { return vmovl_u8(vreinterpret_u8_f32(load4Bytes(p))); }
inline int16x8_t widen8Bytes(const std::int8_t* p) noexcept { return vmovl_s8(vld1_s8(p)); }
inline uint16x8_t widen8Bytes(const std::uint8_t* p) noexcept { return vmovl_u8(vld1_u8(p)); }
inline void widen16Bytes(const std::int8_t* p, int16x8_t& lo, int16x8_t& hi) noexcept {
    const int8x16_t b = vld1q_s8(p);
    lo = vmovl_s8(vget_low_s8(b));
    hi = vmovl_high_s8(b);
}
inline void widen16Bytes(const std::uint8_t* p, uint16x8_t& lo, uint16x8_t& hi) noexcept {
    const uint8x16_t b = vld1q_u8(p);
    lo = vmovl_u8(vget_low_u8(b));
    hi = vmovl_high_u8(b);
}

template <class Q, int V>
inline void loadBytes(const Q* p, float32x4_t (&v)[V]) noexcept {
    if constexpr (V == 1) {
        float32x4_t unused;
        widen(widen4Bytes(p), v[0], unused);
    } else if constexpr (V == 2) {
        widen(widen8Bytes(p), v[0], v[1]);
    } else {
        static_assert(V % 4 == 0);
#pragma GCC unroll 4
        for (int i = 0; i < V; i += 4) {
            decltype(widen8Bytes(p)) lo, hi;
            widen16Bytes(p + 4 * i, lo, hi);
            widen(lo, v[i], v[i + 1]);
            widen(hi, v[i + 2], v[i + 3]);
        }
    }
}

template <int V>
inline void load(const std::int8_t* p, float32x4_t (&v)[V]) noexcept {
    loadBytes(p, v);
}
template <int V>
inline void load(const std::uint8_t* p, float32x4_t (&v)[V]) noexcept {
    loadBytes(p, v);
}

// The first n < 4 * V values at p, zeros after them.
template <class T, int V>
inline void loadPart(const T* p, std::size_t n, float32x4_t (&v)[V]) noexcept {
    alignas(16) T t[4 * V] = {};
    std::memcpy(t, p, n * sizeof(T));
    load(static_cast<const T*>(t), v);
}

// One vector: the four values at p, or the first n of them (zeros after).
template <class T>
inline float32x4_t load4(const T* p) noexcept {
    float32x4_t v[1];
    load(p, v);
    return v[0];
}
template <class T>
inline float32x4_t load4(const T* p, std::size_t n) noexcept {
    float32x4_t v[1];
    loadPart(p, n, v);
    return v[0];
}

// Lane p of the result holds the sum of v[p].
inline float32x4_t sums4(float32x4_t a, float32x4_t b, float32x4_t c, float32x4_t d) noexcept {
    return vpaddq_f32(vpaddq_f32(a, b), vpaddq_f32(c, d));
}

// Four rows of four words turned into four columns in place: pairs of rows
// interleaved by word (trn1/trn2), then pairs of pairs by 64-bit halves.
inline void transpose4(int32x4_t& a, int32x4_t& b, int32x4_t& c, int32x4_t& d) noexcept {
    const int64x2_t t0 = vreinterpretq_s64_s32(vtrn1q_s32(a, b)), t1 = vreinterpretq_s64_s32(vtrn2q_s32(a, b));
    const int64x2_t t2 = vreinterpretq_s64_s32(vtrn1q_s32(c, d)), t3 = vreinterpretq_s64_s32(vtrn2q_s32(c, d));
    a = vreinterpretq_s32_s64(vtrn1q_s64(t0, t2));
    b = vreinterpretq_s32_s64(vtrn1q_s64(t1, t3));
    c = vreinterpretq_s32_s64(vtrn2q_s64(t0, t2));
    d = vreinterpretq_s32_s64(vtrn2q_s64(t1, t3));
}

}  // namespace platform::accel::neon
#endif
