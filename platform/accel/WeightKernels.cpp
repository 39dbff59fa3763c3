// GCC 12's AVX-512 headers trip -Wuninitialized on their own _mm512_undefined
// values once inlined into target-attributed functions; the diagnostics must
// be off where the headers are read.
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "platform/accel/WeightKernels.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "platform/accel/ArmFeatures.hpp"
#include "platform/accel/Half.hpp"
#include "platform/accel/WideLoads.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define WEIGHTS_X86 1
#endif
#if defined(__aarch64__)
#include <arm_neon.h>

#include "platform/accel/NeonLoads.hpp"
#define WEIGHTS_NEON 1
#endif

namespace platform::accel {

namespace {

// ---- portable path -------------------------------------------------------------

void expandHalfGeneric(const std::uint16_t* src, std::size_t n, float* dst) noexcept {
    // Each element is converted on its own, so n = 0 writes nothing and neither pointer needs any
    // alignment.
    for (std::size_t i = 0; i < n; ++i) dst[i] = halfToFloat(src[i]);
}

// The subtraction comes first and both steps round separately; the vector forms keep that order.
// With scale 0.5 and zero 3, a stored 7 becomes 0.5 * (7 - 3) = 2.
template <class Q>
void expandQuantGeneric(const Q* src, std::size_t n, float scale, float zero, float* dst) noexcept {
    for (std::size_t i = 0; i < n; ++i) dst[i] = scale * (static_cast<float>(src[i]) - zero);
}

// Four partial sums, so the compiler can keep several lanes busy.
template <class W, class Conv>
float dotGeneric(const W* w, const float* x, std::size_t n, Conv conv) noexcept {
    float a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    std::size_t i = 0;
    // The bound is written i + 4 <= n because n is unsigned: n - 4 would wrap to a huge value for
    // n below 4.
    for (; i + 4 <= n; i += 4) {
        a0 += conv(w[i]) * x[i];
        a1 += conv(w[i + 1]) * x[i + 1];
        a2 += conv(w[i + 2]) * x[i + 2];
        a3 += conv(w[i + 3]) * x[i + 3];
    }
    for (; i < n; ++i) a0 += conv(w[i]) * x[i];
    // Float addition is not associative, so this grouping is part of the result. Paths with other
    // lane counts add in another order and may differ in the last bits.
    return (a0 + a1) + (a2 + a3);
}

float dotHalfGeneric(const std::uint16_t* w, const float* x, std::size_t n) noexcept {
    return dotGeneric(w, x, n, [](std::uint16_t h) { return halfToFloat(h); });
}
float dotInt8Generic(const std::int8_t* w, const float* x, std::size_t n) noexcept {
    return dotGeneric(w, x, n, [](std::int8_t q) { return static_cast<float>(q); });
}
float dotUint8Generic(const std::uint8_t* w, const float* x, std::size_t n) noexcept {
    return dotGeneric(w, x, n, [](std::uint8_t q) { return static_cast<float>(q); });
}
float dotFloatGeneric(const float* w, const float* x, std::size_t n) noexcept {
    return dotGeneric(w, x, n, [](float v) { return v; });
}

// Walks the positions from bit 0 up; `used` is both the index of the next source value and the
// count returned. With bits = 0b1010 and n = 4, dst becomes {0, v0, 0, v1} and the result is 2. n
// must not exceed 64, since a shift by 64 or more is undefined.
template <class Conv>
std::size_t spreadGeneric(std::uint64_t bits, std::size_t n, float* dst, Conv value) noexcept {
    std::size_t used = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const bool set = (bits >> i) & 1u;
        dst[i] = set ? value(used) : 0.0f;
        used += set ? 1 : 0;
    }
    return used;
}

// The unnamed parameter is the readable count. This loop reads a value only when its bit is set,
// so it has no use for it; it stays so that the signature fits the Table slot shared with the
// vector forms.
std::size_t spreadFloatGeneric(const float* src, std::size_t, std::uint64_t bits, std::size_t n, float* dst) noexcept {
    return spreadGeneric(bits, n, dst, [=](std::size_t j) { return src[j]; });
}
std::size_t spreadHalfGeneric(const std::uint16_t* src, std::size_t, std::uint64_t bits, std::size_t n, float* dst) noexcept {
    return spreadGeneric(bits, n, dst, [=](std::size_t j) { return halfToFloat(src[j]); });
}
std::size_t spreadInt8Generic(const std::int8_t* src, std::size_t, std::uint64_t bits, std::size_t n, float scale, float zero,
                              float* dst) noexcept {
    return spreadGeneric(bits, n, dst, [=](std::size_t j) { return scale * (static_cast<float>(src[j]) - zero); });
}

// One name for all four stored types, so that the templated dot products can finish their last few
// elements without knowing which type they hold.
inline float scalarOf(std::uint16_t h) noexcept { return halfToFloat(h); }
inline float scalarOf(std::int8_t q) noexcept { return static_cast<float>(q); }
inline float scalarOf(std::uint8_t q) noexcept { return static_cast<float>(q); }
inline float scalarOf(float v) noexcept { return v; }

#ifdef WEIGHTS_X86

// ---- AVX2 + FMA + F16C -----------------------------------------------------------

#define AVX2_TARGET __attribute__((target("avx2,fma,f16c")))

// Folds the register in halves: eight lanes to four, to two, to one. Lanes 1..8 give {6, 8, 10,
// 12}, then {16, 20}, then 36.
AVX2_TARGET inline float hsum256(__m256 v) noexcept {
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
    return _mm_cvtss_f32(s);
}

using wide::load8;

// Runs in three stages: blocks of 32, blocks of 8, then single elements. For n = 45 that is one
// block of 32, one of 8 and 5 scalars. The overload of load8 for W does the widening, so one body
// serves all four stored types.
template <class W>
AVX2_TARGET inline float dotAvx2(const W* w, const float* x, std::size_t n) noexcept {
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(), a3 = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        // Each FMA needs the previous result of its own sum; four separate sums let the CPU
        // overlap them instead of waiting on one chain.
        a0 = _mm256_fmadd_ps(load8(w + i), _mm256_loadu_ps(x + i), a0);
        a1 = _mm256_fmadd_ps(load8(w + i + 8), _mm256_loadu_ps(x + i + 8), a1);
        a2 = _mm256_fmadd_ps(load8(w + i + 16), _mm256_loadu_ps(x + i + 16), a2);
        a3 = _mm256_fmadd_ps(load8(w + i + 24), _mm256_loadu_ps(x + i + 24), a3);
    }
    for (; i + 8 <= n; i += 8) a0 = _mm256_fmadd_ps(load8(w + i), _mm256_loadu_ps(x + i), a0);
    float s = hsum256(_mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3)));
    // The rest is done one at a time, as a full load here would read past the ends of w and x.
    for (; i < n; ++i) s += scalarOf(w[i]) * x[i];
    return s;
}

// The target attribute lets this function use AVX2 while the rest of the file is built for the
// baseline CPU. It must therefore be reached only after cpuIsa() has found the features, which the
// table selection sees to.
AVX2_TARGET float dotHalfAvx2(const std::uint16_t* w, const float* x, std::size_t n) noexcept {
    return dotAvx2<std::uint16_t>(w, x, n);
}
AVX2_TARGET float dotInt8Avx2(const std::int8_t* w, const float* x, std::size_t n) noexcept {
    return dotAvx2<std::int8_t>(w, x, n);
}
AVX2_TARGET float dotUint8Avx2(const std::uint8_t* w, const float* x, std::size_t n) noexcept {
    return dotAvx2<std::uint8_t>(w, x, n);
}
AVX2_TARGET float dotFloatAvx2(const float* w, const float* x, std::size_t n) noexcept {
    return dotAvx2<float>(w, x, n);
}

AVX2_TARGET void expandHalfAvx2(const std::uint16_t* src, std::size_t n, float* dst) noexcept {
    std::size_t i = 0;
    // Unaligned stores are used throughout, so dst may start at any float.
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(dst + i, load8(src + i));
    for (; i < n; ++i) dst[i] = halfToFloat(src[i]);
}

AVX2_TARGET void expandInt8Avx2(const std::int8_t* src, std::size_t n, float scale, float zero, float* dst) noexcept {
    const __m256 s = _mm256_set1_ps(scale), z = _mm256_set1_ps(zero);
    std::size_t i = 0;
    // Subtract, then multiply, as in the portable loop, so the elements of a block and those of
    // the scalar tail follow the same formula.
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(dst + i, _mm256_mul_ps(s, _mm256_sub_ps(load8(src + i), z)));
    for (; i < n; ++i) dst[i] = scale * (static_cast<float>(src[i]) - zero);
}

AVX2_TARGET void expandUint8Avx2(const std::uint8_t* src, std::size_t n, float scale, float zero, float* dst) noexcept {
    const __m256 s = _mm256_set1_ps(scale), z = _mm256_set1_ps(zero);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) _mm256_storeu_ps(dst + i, _mm256_mul_ps(s, _mm256_sub_ps(load8(src + i), z)));
    for (; i < n; ++i) dst[i] = scale * (static_cast<float>(src[i]) - zero);
}

// Lane permutations that spread the first popcount(b) values over the set
// bits of b, per mask byte b.
struct SpreadTable {
    // One row per mask byte, 256 * 8 * 4 = 8192 bytes. For b = 0b00010100 the row is {0, 0, 0, 0,
    // 1, 0, 0, 0}: lane 2 takes value 0 and lane 4 takes value 1. Unset lanes also hold 0 and so
    // pick up value 0, which is why spreadAvx2 has to mask them. Rows are 32 bytes long, so the
    // alignment of the array holds for each row, as the aligned load there requires.
    alignas(32) std::int32_t index[256][8];
    constexpr SpreadTable() : index{} {
        for (int b = 0; b < 256; ++b)
            for (int j = 0, k = 0; j < 8; ++j)
                if (b & (1 << j)) index[b][j] = k++;
    }
};
// Built at compile time, so it is ready before any static initialiser runs and needs no guard when
// read.
constexpr SpreadTable kSpread;

// Per 8 positions: the next 8 values (a short copy near the end), a lane
// permutation and a mask of the unset lanes. Vector expands are slow on
// several cores, and values must come from memory not written just before
// (a load that overlaps recent stores waits for them).
template <class Load8, class Load1>
AVX2_TARGET inline std::size_t spreadAvx2(std::size_t available, std::uint64_t bits, std::size_t n, float* dst, Load8 load8,
                                          Load1 load1) noexcept {
    // Clears the bits at n and above, so the last group neither counts nor places values beyond
    // the run; n = 5 keeps the mask 0x1F. n = 64 skips this because shifting a 64-bit value by 64
    // is undefined.
    if (n < 64) bits &= (std::uint64_t{1} << n) - 1;
    // Each lane holds its own bit: and-ing with the broadcast mask byte and comparing with the
    // same constant gives all ones exactly in the set lanes.
    const __m256i lanes = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    const __m256i order = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    std::size_t used = 0;
    for (std::size_t i = 0; i < n; i += 8) {
        const auto b = static_cast<unsigned>((bits >> i) & 0xFFu);
        const auto take = static_cast<unsigned>(__builtin_popcount(b));
        __m256 v;
        // A full load reads eight values even when fewer are needed, so all eight must be
        // readable. With available = 10, used = 2 still loads directly, while used = 3 would reach
        // value 11 and takes the copy.
        if (used + 8 <= available) {
            v = load8(used);
        } else {
            alignas(32) float t[8] = {};
            // Copies only the values this group consumes. src must therefore hold at least as many
            // values as there are set bits below n.
            for (unsigned j = 0; j < take; ++j) t[j] = load1(used + j);
            v = _mm256_load_ps(t);
        }
        const __m256i idx = _mm256_load_si256(reinterpret_cast<const __m256i*>(kSpread.index[b]));
        const __m256i set = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int>(b)), lanes), lanes);
        // The and turns unset lanes into +0.0 whatever value the permutation left there, even a
        // NaN or an infinity.
        const __m256 r = _mm256_and_ps(_mm256_permutevar8x32_ps(v, idx), _mm256_castsi256_ps(set));
        if (i + 8 <= n) {
            // The store follows the load of the same group, which in-place spreading relies on.
            // With n = 16 and 6 values kept at dst + 10, a first group that uses 4 writes dst +
            // 0..7, and the next value waits at dst + 14.
            _mm256_storeu_ps(dst + i, r);
        } else {
            const __m256i tail = _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n - i)), order);
            // Writes only the n - i lanes that belong to the run, leaving memory past dst + n
            // untouched. For n = 13 the second group has n - i = 5 and stores lanes 0 to 4.
            _mm256_maskstore_ps(dst + i, tail, r);
        }
        used += take;
    }
    return used;
}

AVX2_TARGET std::size_t spreadFloatAvx2(const float* src, std::size_t available, std::uint64_t bits, std::size_t n,
                                        float* dst) noexcept {
    // A lambda does not inherit the target of the function around it, so the wide loader carries
    // the attribute itself; without it the AVX intrinsics could not be inlined there. The scalar
    // loader needs none.
    return spreadAvx2(
        available, bits, n, dst, [=](std::size_t j) AVX2_TARGET { return _mm256_loadu_ps(src + j); },
        [=](std::size_t j) { return src[j]; });
}
AVX2_TARGET std::size_t spreadHalfAvx2(const std::uint16_t* src, std::size_t available, std::uint64_t bits, std::size_t n,
                                       float* dst) noexcept {
    return spreadAvx2(
        available, bits, n, dst, [=](std::size_t j) AVX2_TARGET { return load8(src + j); },
        [=](std::size_t j) { return halfToFloat(src[j]); });
}
AVX2_TARGET std::size_t spreadInt8Avx2(const std::int8_t* src, std::size_t available, std::uint64_t bits, std::size_t n,
                                       float scale, float zero, float* dst) noexcept {
    const __m256 s = _mm256_set1_ps(scale), z = _mm256_set1_ps(zero);
    // Both loaders return values already scaled, so spreadAvx2 needs to know nothing of
    // quantisation. Its masking comes afterwards, which keeps unset positions at exact zero rather
    // than scale * -zero.
    return spreadAvx2(
        available, bits, n, dst, [=](std::size_t j) AVX2_TARGET { return _mm256_mul_ps(s, _mm256_sub_ps(load8(src + j), z)); },
        [=](std::size_t j) { return scale * (static_cast<float>(src[j]) - zero); });
}

// ---- AVX-512 ----------------------------------------------------------------------

#define AVX512_TARGET __attribute__((target("avx512f,avx512bw,avx512vl,avx2,fma,f16c")))

// Reads exactly 16 bytes and sign-extends them; the uint8 form below zero-extends instead, so a
// byte of 0xFF becomes -1 here and 255 there.
AVX512_TARGET inline __m512 load16Int8(const std::int8_t* p) noexcept {
    return _mm512_cvtepi32_ps(_mm512_cvtepi8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}
AVX512_TARGET inline __m512 load16Uint8(const std::uint8_t* p) noexcept {
    return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}
// Reads 16 halves, that is 32 bytes, and converts them in hardware.
AVX512_TARGET inline __m512 load16Half(const std::uint16_t* p) noexcept {
    return _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}
AVX512_TARGET inline __m512 load16Float(const float* p) noexcept { return _mm512_loadu_ps(p); }

// The loader is a template argument, hence a compile-time constant the compiler can inline into
// the loop instead of calling through a pointer. For n = 100 the stages take one block of 64, two
// of 16 and 4 scalars.
template <class W, __m512 (*load)(const W*) noexcept>
AVX512_TARGET inline float dotAvx512(const W* w, const float* x, std::size_t n) noexcept {
    __m512 a0 = _mm512_setzero_ps(), a1 = _mm512_setzero_ps(), a2 = _mm512_setzero_ps(), a3 = _mm512_setzero_ps();
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        a0 = _mm512_fmadd_ps(load(w + i), _mm512_loadu_ps(x + i), a0);
        a1 = _mm512_fmadd_ps(load(w + i + 16), _mm512_loadu_ps(x + i + 16), a1);
        a2 = _mm512_fmadd_ps(load(w + i + 32), _mm512_loadu_ps(x + i + 32), a2);
        a3 = _mm512_fmadd_ps(load(w + i + 48), _mm512_loadu_ps(x + i + 48), a3);
    }
    // These blocks all go into a0; at most three remain after the main loop, so spreading them
    // over the other sums would gain little.
    for (; i + 16 <= n; i += 16) a0 = _mm512_fmadd_ps(load(w + i), _mm512_loadu_ps(x + i), a0);
    float s = _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(a0, a1), _mm512_add_ps(a2, a3)));
    for (; i < n; ++i) s += scalarOf(w[i]) * x[i];
    return s;
}

AVX512_TARGET float dotHalfAvx512(const std::uint16_t* w, const float* x, std::size_t n) noexcept {
    return dotAvx512<std::uint16_t, load16Half>(w, x, n);
}
AVX512_TARGET float dotInt8Avx512(const std::int8_t* w, const float* x, std::size_t n) noexcept {
    return dotAvx512<std::int8_t, load16Int8>(w, x, n);
}
AVX512_TARGET float dotUint8Avx512(const std::uint8_t* w, const float* x, std::size_t n) noexcept {
    return dotAvx512<std::uint8_t, load16Uint8>(w, x, n);
}
AVX512_TARGET float dotFloatAvx512(const float* w, const float* x, std::size_t n) noexcept {
    return dotAvx512<float, load16Float>(w, x, n);
}

AVX512_TARGET void expandHalfAvx512(const std::uint16_t* src, std::size_t n, float* dst) noexcept {
    std::size_t i = 0;
    // Only whole groups of 16 are converted wide; up to 15 remaining elements go through
    // halfToFloat.
    for (; i + 16 <= n; i += 16) _mm512_storeu_ps(dst + i, load16Half(src + i));
    for (; i < n; ++i) dst[i] = halfToFloat(src[i]);
}

AVX512_TARGET void expandInt8Avx512(const std::int8_t* src, std::size_t n, float scale, float zero, float* dst) noexcept {
    const __m512 s = _mm512_set1_ps(scale), z = _mm512_set1_ps(zero);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) _mm512_storeu_ps(dst + i, _mm512_mul_ps(s, _mm512_sub_ps(load16Int8(src + i), z)));
    for (; i < n; ++i) dst[i] = scale * (static_cast<float>(src[i]) - zero);
}

AVX512_TARGET void expandUint8Avx512(const std::uint8_t* src, std::size_t n, float scale, float zero, float* dst) noexcept {
    const __m512 s = _mm512_set1_ps(scale), z = _mm512_set1_ps(zero);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) _mm512_storeu_ps(dst + i, _mm512_mul_ps(s, _mm512_sub_ps(load16Uint8(src + i), z)));
    for (; i < n; ++i) dst[i] = scale * (static_cast<float>(src[i]) - zero);
}

#endif  // WEIGHTS_X86

#ifdef WEIGHTS_NEON

// ---- Advanced SIMD (every aarch64 core) ---------------------------------------------

// Eight accumulators of four lanes, 32 elements a step: two or four FMA
// pipes at four cycles' latency need eight independent sums in flight, and
// the loop is bound by its loads (one x vector per FMA, plus W: a 16-byte
// load serves 4 FMAs of fp32, 8 of fp16, 16 of int8).
template <class W>
float dotNeon(const W* w, const float* x, std::size_t n) noexcept {
    float32x4_t a[8];
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) a[j] = vdupq_n_f32(0.0f);
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        float32x4_t wv[8];
        // Fills eight vectors from 32 stored elements in order, so that wv[j] lines up with the
        // activations at x + i + 4 * j.
        neon::load(w + i, wv);
#pragma GCC unroll 8
        for (int j = 0; j < 8; ++j) a[j] = vfmaq_f32(a[j], wv[j], vld1q_f32(x + i + 4 * j));
    }
    // At most seven rounds of four, all into a[0], then up to three scalars. n = 39 takes one
    // block of 32, one of 4 and 3 scalars.
    for (; i + 4 <= n; i += 4) a[0] = vfmaq_f32(a[0], neon::load4(w + i), vld1q_f32(x + i));
    const float32x4_t t = vaddq_f32(vaddq_f32(vaddq_f32(a[0], a[1]), vaddq_f32(a[2], a[3])),
                                    vaddq_f32(vaddq_f32(a[4], a[5]), vaddq_f32(a[6], a[7])));
    float s = vaddvq_f32(t);
    for (; i < n; ++i) s += scalarOf(w[i]) * x[i];
    return s;
}

float dotHalfNeon(const std::uint16_t* w, const float* x, std::size_t n) noexcept { return dotNeon(w, x, n); }
float dotInt8Neon(const std::int8_t* w, const float* x, std::size_t n) noexcept { return dotNeon(w, x, n); }
float dotUint8Neon(const std::uint8_t* w, const float* x, std::size_t n) noexcept { return dotNeon(w, x, n); }
float dotFloatNeon(const float* w, const float* x, std::size_t n) noexcept { return dotNeon(w, x, n); }

void expandHalfNeon(const std::uint16_t* src, std::size_t n, float* dst) noexcept {
    std::size_t i = 0;
    // Steps of 16, then 4, then 1: n = 23 takes one, one and three of them.
    for (; i + 16 <= n; i += 16) {
        float32x4_t v[4];
        neon::load(src + i, v);
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) vst1q_f32(dst + i + 4 * j, v[j]);
    }
    for (; i + 4 <= n; i += 4) vst1q_f32(dst + i, neon::load4(src + i));
    for (; i < n; ++i) dst[i] = halfToFloat(src[i]);
}

// scale * (q - zero) rounded as the portable loop rounds it (no fused form).
template <class Q>
void expandQuantNeon(const Q* src, std::size_t n, float scale, float zero, float* dst) noexcept {
    const float32x4_t s = vdupq_n_f32(scale), z = vdupq_n_f32(zero);
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        float32x4_t v[4];
        neon::load(src + i, v);
#pragma GCC unroll 4
        for (int j = 0; j < 4; ++j) vst1q_f32(dst + i + 4 * j, vmulq_f32(s, vsubq_f32(v[j], z)));
    }
    for (; i + 4 <= n; i += 4) vst1q_f32(dst + i, vmulq_f32(s, vsubq_f32(neon::load4(src + i), z)));
    for (; i < n; ++i) dst[i] = scale * (static_cast<float>(src[i]) - zero);
}

// Byte indexes into two registers of floats that spread the first
// popcount(b) of them over the set bits of b, per mask byte b; 0xFF (out of
// any table) gives zero bytes, so unset lanes need no mask.
struct SpreadBytes {
    // Each row covers eight output lanes of four bytes: bytes 0..15 build the low vector and
    // 16..31 the high one. For b = 0b00010100, bytes 8..11 hold 0..3 (value 0 into lane 2), bytes
    // 16..19 hold 4..7 (value 1 into lane 4) and the rest stay 0xFF.
    alignas(16) std::uint8_t index[256][32];
    constexpr SpreadBytes() : index{} {
        // The fill must come first: 0 is a valid index, so a lane left at zero would copy bytes of
        // value 0 instead of giving 0.0.
        for (auto& row : index)
            for (auto& i : row) i = 0xFF;
        for (int b = 0; b < 256; ++b)
            for (int j = 0, k = 0; j < 8; ++j)
                if (b & (1 << j)) {
                    for (int byte = 0; byte < 4; ++byte) index[b][4 * j + byte] = static_cast<std::uint8_t>(4 * k + byte);
                    ++k;
                }
    }
};
constexpr SpreadBytes kSpreadBytes;

// The bytes of v[0] and v[1] at the indexes 0..31 of `index`, zeros at 0xFF:
// two one-register lookups (each gives zeros past its 16 bytes), as GCC
// passes a two-register table through memory.
inline float32x4_t lookup(const float32x4_t (&v)[2], uint8x16_t index) noexcept {
    const uint8x16_t a = vqtbl1q_u8(vreinterpretq_u8_f32(v[0]), index);
    // Taking 16 off maps indexes 16..31 to 0..15 and wraps 0..15 round to 240..255, which are out
    // of range and give zero; 0xFF becomes 239 and stays out of range too. So at most one of the
    // two lookups is nonzero per byte, and the or merges them.
    const uint8x16_t b = vqtbl1q_u8(vreinterpretq_u8_f32(v[1]), vsubq_u8(index, vdupq_n_u8(16)));
    return vreinterpretq_f32_u8(vorrq_u8(a, b));
}

// As the AVX2 form: per 8 positions, the next 8 stored values (copied
// short near the end of what may be read) widened, `finish` applied, and
// one lookup per four lanes. The short copy widens through the same loads:
// scalar conversions there would be calls, which keep the loop's pointers
// and counts in memory.
template <class W, class Finish>
inline std::size_t spreadNeon(const W* src, std::size_t available, std::uint64_t bits, std::size_t n, float* dst,
                              Finish finish) noexcept {
    // Without this, set bits at n and above would be counted in `take` and in the result. The
    // shift is defined only for n below 64, hence the test.
    if (n < 64) bits &= (std::uint64_t{1} << n) - 1;
    std::size_t used = 0;
    for (std::size_t i = 0; i < n; i += 8) {
        const auto b = static_cast<unsigned>((bits >> i) & 0xFFu);
        const auto take = static_cast<unsigned>(__builtin_popcount(b));
        float32x4_t v[2];
        // The direct load needs eight readable values, even if the group consumes fewer.
        if (used + 8 <= available) {
            neon::load(src + used, v);
        } else {
            W t[8] = {};
            for (unsigned j = 0; j < take; ++j) t[j] = src[used + j];
            neon::load(static_cast<const W*>(t), v);
        }
        // Has to run before the lookups: they put in the zeros for unset lanes, which `finish`
        // would otherwise turn into scale * -zero.
        finish(v);
        const float32x4_t lo = lookup(v, vld1q_u8(kSpreadBytes.index[b]));
        const float32x4_t hi = lookup(v, vld1q_u8(kSpreadBytes.index[b] + 16));
        if (i + 8 <= n) {
            vst1q_f32(dst + i, lo);
            vst1q_f32(dst + i + 4, hi);
        } else {
            // Whole vectors would write past dst + n, so the last partial group goes through a
            // buffer and only its n - i values are copied out.
            alignas(16) float t[8];
            vst1q_f32(t, lo);
            vst1q_f32(t + 4, hi);
            for (std::size_t j = 0; i + j < n; ++j) dst[i + j] = t[j];
        }
        used += take;
    }
    return used;
}

std::size_t spreadFloatNeon(const float* src, std::size_t available, std::uint64_t bits, std::size_t n, float* dst) noexcept {
    // Floats are complete once loaded, and halves once widened, so `finish` does nothing for
    // either.
    return spreadNeon(src, available, bits, n, dst, [](float32x4_t(&)[2]) {});
}
std::size_t spreadHalfNeon(const std::uint16_t* src, std::size_t available, std::uint64_t bits, std::size_t n,
                           float* dst) noexcept {
    return spreadNeon(src, available, bits, n, dst, [](float32x4_t(&)[2]) {});
}
// Lanes past the values read hold scale * -zero, which no set bit selects.
std::size_t spreadInt8Neon(const std::int8_t* src, std::size_t available, std::uint64_t bits, std::size_t n, float scale,
                           float zero, float* dst) noexcept {
    const float32x4_t s = vdupq_n_f32(scale), z = vdupq_n_f32(zero);
    return spreadNeon(src, available, bits, n, dst, [=](float32x4_t(&v)[2]) {
        v[0] = vmulq_f32(s, vsubq_f32(v[0], z));
        v[1] = vmulq_f32(s, vsubq_f32(v[1], z));
    });
}

#endif  // WEIGHTS_NEON

// One pointer per kernel, so choosing an instruction set means choosing a single table. The tables
// are filled by position, but no two members share a type, so entries in the wrong order do not
// compile.
struct Table {
    void (*expandHalf)(const std::uint16_t*, std::size_t, float*) noexcept;
    void (*expandInt8)(const std::int8_t*, std::size_t, float, float, float*) noexcept;
    void (*expandUint8)(const std::uint8_t*, std::size_t, float, float, float*) noexcept;
    float (*dotHalf)(const std::uint16_t*, const float*, std::size_t) noexcept;
    float (*dotInt8)(const std::int8_t*, const float*, std::size_t) noexcept;
    float (*dotUint8)(const std::uint8_t*, const float*, std::size_t) noexcept;
    float (*dotFloat)(const float*, const float*, std::size_t) noexcept;
    std::size_t (*spreadFloat)(const float*, std::size_t, std::uint64_t, std::size_t, float*) noexcept;
    std::size_t (*spreadHalf)(const std::uint16_t*, std::size_t, std::uint64_t, std::size_t, float*) noexcept;
    std::size_t (*spreadInt8)(const std::int8_t*, std::size_t, std::uint64_t, std::size_t, float, float, float*) noexcept;
};

constexpr Table kGeneric{&expandHalfGeneric, &expandQuantGeneric<std::int8_t>, &expandQuantGeneric<std::uint8_t>,
                         &dotHalfGeneric,    &dotInt8Generic,                  &dotUint8Generic,
                         &dotFloatGeneric,   &spreadFloatGeneric, &spreadHalfGeneric, &spreadInt8Generic};
#ifdef WEIGHTS_X86
constexpr Table kAvx2{&expandHalfAvx2, &expandInt8Avx2, &expandUint8Avx2, &dotHalfAvx2,
                      &dotInt8Avx2,    &dotUint8Avx2,   &dotFloatAvx2,   &spreadFloatAvx2, &spreadHalfAvx2, &spreadInt8Avx2};
// Spreading reuses the AVX2 functions, which cpuIsa() makes possible by reporting avx512 only
// where AVX2, FMA and F16C are present as well.
constexpr Table kAvx512{&expandHalfAvx512, &expandInt8Avx512, &expandUint8Avx512, &dotHalfAvx512,
                        &dotInt8Avx512,    &dotUint8Avx512,   &dotFloatAvx512,   &spreadFloatAvx2, &spreadHalfAvx2, &spreadInt8Avx2};
#endif
#ifdef WEIGHTS_NEON
constexpr Table kNeon{&expandHalfNeon, &expandQuantNeon<std::int8_t>, &expandQuantNeon<std::uint8_t>,
                      &dotHalfNeon,    &dotInt8Neon,                  &dotUint8Neon,
                      &dotFloatNeon,   &spreadFloatNeon, &spreadHalfNeon, &spreadInt8Neon};
#endif

// Any value without kernels in this build gets the portable table, so the result is never null. It
// does not check the CPU: callers pass a value that has been through capped() or isaForSetting().
const Table* tableOf(Isa isa) noexcept {
#ifdef WEIGHTS_X86
    if (isa == Isa::avx512) return &kAvx512;
    if (isa == Isa::avx2) return &kAvx2;
#elif defined(WEIGHTS_NEON)
    if (isa == Isa::neon) return &kNeon;
#else
    (void)isa;
#endif
    return &kGeneric;
}

// `want`, or `best` where that is lower; the portable path where they are of
// different families.
Isa capped(Isa want, Isa best) noexcept {
    // The portable path belongs to both families and is let through. avx2 wanted where neon is
    // best gives generic, as does neon wanted on x86.
    if (want != Isa::generic && (want == Isa::neon) != (best == Isa::neon)) return Isa::generic;
    // Compares enumerator values, so it depends on the declaration order of Isa. avx512 wanted
    // where avx2 is best gives avx2.
    return static_cast<int>(want) < static_cast<int>(best) ? want : best;
}

// The forced choice, kept twice: the kernels read the table pointer (null for none) and
// activeIsa() reads the number (-1 for none). Relaxed order is enough because the tables pointed
// to are compile-time constants, so there is no other data to publish.
std::atomic<const Table*> gOverride{nullptr};
std::atomic<int> gOverrideIsa{-1};

Isa chosenIsa() noexcept {
    // A function-local static is initialised once even with several threads calling, so changing
    // the variable later in the process has no effect.
    static const Isa isa = isaForSetting(std::getenv("ZURUDUVE_ML_ISA"), cpuIsa());
    return isa;
}

// The override is looked at on each call and comes first; the static below is never altered by it,
// so clearing the override restores the earlier choice.
const Table& table() noexcept {
    if (const Table* t = gOverride.load(std::memory_order_relaxed)) return *t;
    static const Table* chosen = tableOf(chosenIsa());
    return *chosen;
}

}  // namespace

// The names are also settings that isaForSetting() accepts, so the two should change together. The
// return after the switch covers a value outside the enumeration.
const char* isaName(Isa isa) noexcept {
    switch (isa) {
        case Isa::avx512: return "avx512";
        case Isa::avx2: return "avx2";
        case Isa::neon: return "neon";
        case Isa::generic: return "generic";
    }
    return "generic";
}

Isa cpuIsa() noexcept {
#ifdef WEIGHTS_X86
    static const Isa isa = [] {
        __builtin_cpu_init();
        // All three are required because AVX2_TARGET lets the compiler use any of them in any AVX2
        // kernel.
        const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && __builtin_cpu_supports("f16c");
        // Every AVX-512 kernel may use what the four of them have.
        if (avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
            __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq"))
            return Isa::avx512;
        return avx2 ? Isa::avx2 : Isa::generic;
    }();
    return isa;
#else
    // Outside x86 there are just two outcomes, so a CPU without Advanced SIMD runs the portable
    // loops.
    return armFeatures().asimd ? Isa::neon : Isa::generic;
#endif
}

Isa isaForSetting(const char* setting, Isa best) noexcept {
    if (!setting) return best;
    // Starting from `best` is what makes an unrecognised setting harmless. The match is exact and
    // case-sensitive, so "AVX2" counts as unrecognised.
    Isa want = best;
    // "sse2" is a second name for the portable path; there is no separate table for it.
    if (std::strcmp(setting, "generic") == 0 || std::strcmp(setting, "sse2") == 0) want = Isa::generic;
    else if (std::strcmp(setting, "avx2") == 0) want = Isa::avx2;
    else if (std::strcmp(setting, "avx512") == 0) want = Isa::avx512;
    else if (std::strcmp(setting, "neon") == 0) want = Isa::neon;
    return capped(want, best);
}

Isa activeIsa() noexcept {
    const int o = gOverrideIsa.load(std::memory_order_relaxed);
    // Zero is a valid choice, generic, so only negative values mean that nothing is forced.
    return o >= 0 ? static_cast<Isa>(o) : chosenIsa();
}

void overrideIsa(std::optional<Isa> isa) noexcept {
    if (!isa) {
        gOverride.store(nullptr, std::memory_order_relaxed);
        gOverrideIsa.store(-1, std::memory_order_relaxed);
        return;
    }
    // Without the cap, forcing avx512 on a CPU that lacks it would end in an illegal instruction.
    // activeIsa() reports the capped value, not the one asked for.
    const Isa isaCapped = capped(*isa, cpuIsa());
    gOverrideIsa.store(static_cast<int>(isaCapped), std::memory_order_relaxed);
    gOverride.store(tableOf(isaCapped), std::memory_order_relaxed);
}

// The table is looked up once per call, not per element, so long runs hardly notice the indirect
// call. The same holds for the other entry points below.
void expandHalf(const std::uint16_t* src, std::size_t n, float* dst) noexcept { table().expandHalf(src, n, dst); }
void expandInt8(const std::int8_t* src, std::size_t n, float scale, float zero, float* dst) noexcept {
    table().expandInt8(src, n, scale, zero, dst);
}
void expandUint8(const std::uint8_t* src, std::size_t n, float scale, float zero, float* dst) noexcept {
    table().expandUint8(src, n, scale, zero, dst);
}
float dotHalf(const std::uint16_t* w, const float* x, std::size_t n) noexcept { return table().dotHalf(w, x, n); }
float dotInt8(const std::int8_t* w, const float* x, std::size_t n) noexcept { return table().dotInt8(w, x, n); }
float dotUint8(const std::uint8_t* w, const float* x, std::size_t n) noexcept { return table().dotUint8(w, x, n); }
float dotFloat(const float* w, const float* x, std::size_t n) noexcept { return table().dotFloat(w, x, n); }
// `available` may exceed the number of set bits; a larger count lets more groups use the direct
// load and does not change the result.
std::size_t spreadFloat(const float* src, std::size_t available, std::uint64_t bits, std::size_t n, float* dst) noexcept {
    return table().spreadFloat(src, available, bits, n, dst);
}
std::size_t spreadHalf(const std::uint16_t* src, std::size_t available, std::uint64_t bits, std::size_t n, float* dst) noexcept {
    return table().spreadHalf(src, available, bits, n, dst);
}
std::size_t spreadInt8(const std::int8_t* src, std::size_t available, std::uint64_t bits, std::size_t n, float scale, float zero,
                       float* dst) noexcept {
    return table().spreadInt8(src, available, bits, n, scale, zero, dst);
}


}  // namespace platform::accel
