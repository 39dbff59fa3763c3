// One algorithm per function, written once over GCC's vector types of N
// lanes and compiled for each instruction set by inlining it into an entry
// point of that target: 16 lanes on AVX-512, 8 on AVX2, 4 on the portable
// path (SSE2 on x86-64, NEON elsewhere) and two vectors of 4 a step on NEON.
// Multiply-adds fuse where the target has them.
#pragma GCC optimize("fp-contract=fast")
// Vector arguments wider than the default target's registers only ever
// cross always-inlined calls.
#pragma GCC diagnostic ignored "-Wpsabi"
#include "platform/accel/VectorMath.hpp"

#include <cstdint>
#include <cstring>

namespace platform::accel {

namespace {

#define VM_INLINE __attribute__((always_inline)) inline

template <int N>
struct V {
    typedef float F __attribute__((vector_size(4 * N)));
    typedef std::int32_t I __attribute__((vector_size(4 * N)));
    typedef double D __attribute__((vector_size(8 * N)));
};

template <int N>
using F = typename V<N>::F;
template <int N>
using I = typename V<N>::I;
template <int N>
using D = typename V<N>::D;

template <int N>
VM_INLINE F<N> load(const float* p) {
    F<N> v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
template <int N>
VM_INLINE void store(float* p, const F<N>& v) {
    std::memcpy(p, &v, sizeof v);
}

// c0 x^k + c1 x^(k-1) + ... + ck, by Horner's rule.
template <int N, class... C>
VM_INLINE F<N> horner(const F<N>& x, float c0, C... cs) {
    F<N> p = F<N>{} + c0;
    ((p = p * x + cs), ...);
    return p;
}

// (exp(r) - 1 - r) / r^2 for |r| <= ln 2 / 2.
template <int N>
VM_INLINE F<N> expSeries(const F<N>& r) {
    return horner<N>(r, 1.9875691500e-4f, 1.3981999507e-3f, 8.3334519073e-3f, 4.1665795894e-2f, 1.6666665459e-1f,
                     5.0000001201e-1f);
}

// exp(xh + xl) = m * s, m normal and s a power of two, for xh in
// [-150, 89] (NaN passes through) and |xl| below ulp(xh): Cody-Waite
// reduction by ln 2, a degree-7 polynomial, and 2^n split in two factors so
// that a subnormal result is rounded once, by the caller's last product.
template <int N>
VM_INLINE F<N> expParts(const F<N>& xh, const F<N>& xl, F<N>& s) {
    const F<N> n = (xh * 1.44269504088896341f + 12582912.0f) - 12582912.0f;
    F<N> r = xh - n * 0.693359375f;
    r = r - n * -2.12194440e-4f;
    r = r + xl;
    const F<N> p = (expSeries<N>(r) * r) * r + r + 1.0f;
    const I<N> ni = __builtin_convertvector(n, I<N>);
    const I<N> n1 = ni >> 1, n2 = ni - n1;
    s = reinterpret_cast<F<N>>((n2 + 127) << 23);
    return p * reinterpret_cast<F<N>>((n1 + 127) << 23);
}

template <int N>
VM_INLINE F<N> clampExponent(const F<N>& v) {
    const F<N> x = v < -150.0f ? F<N>{} - 150.0f : v;
    return x > 89.0f ? F<N>{} + 89.0f : x;
}

// exp(y) for y in [-250, 0] given in double (y exact where float could
// not hold it, such as -x * x / 2), as the parts of expParts. (Callers
// bound y through their float inputs: selects on double vectors twice the
// registers' width are not vectorised.)
template <int N>
VM_INLINE F<N> expPartsOf(const D<N>& y, F<N>& s) {
    const F<N> yh = __builtin_convertvector(y, F<N>);
    const F<N> yl = __builtin_convertvector(y - __builtin_convertvector(yh, D<N>), F<N>);
    return expParts<N>(yh, yl, s);
}

template <int N>
VM_INLINE F<N> expOf(const F<N>& x) {
    F<N> s;
    const F<N> m = expParts<N>(clampExponent<N>(x), F<N>{}, s);
    return m * s;
}

// Phi(-w) * exp(w^2 / 2) for w >= 0 (Phi the normal distribution
// function): R(u) / (1 + 0.35 w), R a degree-10 polynomial in
// u = 1 / (1 + 0.35 w) mapped from [0.16, 1] onto [-1, 1] (relative error
// 3e-9 for w <= 15; past that the caller's exp factor is 0). Dividing
// rather than multiplying by u's reciprocal saves one rounding.
template <int N>
VM_INLINE F<N> normalTailScaled(const F<N>& w) {
    const F<N> d = w * 0.35f + 1.0f, t = 1.0f / d;
    const F<N> u = t * 2.380952381f - 1.380952381f;
    return horner<N>(u, 3.230239064e-06f, 2.182892836e-06f, -3.614477653e-05f, 1.535282150e-05f, 3.046719284e-04f,
                         -4.159657698e-04f, -3.099941077e-03f, 3.896637531e-03f, 5.303445550e-02f, 1.637533905e-01f,
                         2.825421318e-01f) / d;
}

template <int N>
VM_INLINE F<N> absOf(const F<N>& x) {
    return reinterpret_cast<F<N>>(reinterpret_cast<I<N>>(x) & 0x7FFFFFFF);
}
template <int N>
VM_INLINE F<N> withSignOf(const F<N>& magnitude, const F<N>& x) {
    return reinterpret_cast<F<N>>(reinterpret_cast<I<N>>(magnitude) |
                                  (reinterpret_cast<I<N>>(x) & static_cast<std::int32_t>(0x80000000u)));
}
// exp(a - b) with the difference's rounding error carried into the
// reduction (a score far below the top loses no digits); -inf gives 0.
template <int N>
VM_INLINE F<N> expOfDifference(const F<N>& a, const F<N>& b) {
    const F<N> d = a - b, bv = a - d;
    const F<N> err = (a - (d + bv)) + (bv - b);
    const F<N> lo = absOf<N>(d) < 104.0f ? err : F<N>{};
    F<N> s;
    const F<N> m = expParts<N>(clampExponent<N>(d), lo, s);
    return m * s;
}

// x * m * s for the parts m, s of an exponential: rounded once where the
// product is subnormal; -inf * 0 is NaN, as x * sigmoid(x) gives.
template <int N>
VM_INLINE F<N> timesParts(const F<N>& x, const F<N>& m, const F<N>& s) {
    return x < -150.0f ? x * (m * s) : (x * m) * s;
}

// x / (1 + exp(-v)) for the argument v of x's sign, given as -|v| in
// double: sigmoid-weighted x with one rounding in the subnormal range.
template <int N>
VM_INLINE F<N> weighted(const F<N>& x, const D<N>& negAbsV) {
    F<N> s;
    const F<N> m = expPartsOf<N>(negAbsV, s);
    const F<N> e = m * s;
    const F<N> num = x >= 0.0f ? x : timesParts<N>(x, m, s);
    return num / (e + 1.0f);
}

template <int N>
VM_INLINE D<N> wide(const F<N>& x) {
    return __builtin_convertvector(x, D<N>);
}

template <VectorFunction Fn, int N>
VM_INLINE F<N> evaluate(const F<N>& x, float alpha) {
    if constexpr (Fn == VectorFunction::exp) {
        return expOf<N>(x);
    } else if constexpr (Fn == VectorFunction::sigmoid) {
        F<N> s;
        const F<N> m = expParts<N>(clampExponent<N>(-absOf<N>(x)), F<N>{}, s);
        const F<N> e = m * s;
        return (x >= 0.0f ? F<N>{} + 1.0f : e) / (e + 1.0f);
    } else if constexpr (Fn == VectorFunction::silu) {
        F<N> s;
        const F<N> m = expParts<N>(clampExponent<N>(-absOf<N>(x)), F<N>{}, s);
        const F<N> e = m * s;
        const F<N> num = x >= 0.0f ? x : timesParts<N>(x, m, s);
        return num / (e + 1.0f);
    } else if constexpr (Fn == VectorFunction::tanh) {
        // Near 0 an odd polynomial; past 0.625, 1 - 2 / (1 + exp(2|x|)).
        const F<N> a = absOf<N>(x), q = x * x;
        const F<N> p = horner<N>(q, 2.124706899e-03f, -8.193157134e-03f, 2.172339409e-02f, -5.395411153e-02f,
                                 1.333328866e-01f, -3.333333334e-01f);
        const F<N> small = a + a * q * p;
        const F<N> large = 1.0f - 2.0f / (expOf<N>(a + a) + 1.0f);
        return withSignOf<N>(a < 0.625f ? small : large, x);
    } else if constexpr (Fn == VectorFunction::erf) {
        // Near 0 x P(x^2); past 0.875, 1 - erfc with
        // erfc(a) = 2 exp(-a^2) Phi(-a sqrt 2) exp(a^2).
        const F<N> a = absOf<N>(x), q = x * x;
        const F<N> p = horner<N>(q, 8.67559813517432e-05f, -8.211148942666694e-04f, 5.206751095154459e-03f,
                                 -2.68615860738741e-02f, 1.1283733025692273e-01f, -3.7612636067157385e-01f,
                                 1.283791668695162e-01f);
        const F<N> small = a * p + a;  // the leading 1.128 a in two parts: a + 0.128 a
        const F<N> ab = a > 12.0f ? F<N>{} + 12.0f : a;  // erf is 1 long before; keeps a^2 finite
        const D<N> d = wide<N>(ab);
        F<N> s;
        const F<N> m = expPartsOf<N>(-(d * d), s);
        const F<N> large = 1.0f - (normalTailScaled<N>(ab * 1.41421356237f) * 2.0f * m) * s;
        return withSignOf<N>(a < 0.875f ? small : large, x);
    } else if constexpr (Fn == VectorFunction::geluExact) {
        // x Phi(x), with Phi(-|x|) = exp(-x^2 / 2) normalTailScaled(|x|).
        const F<N> a = absOf<N>(x);
        const F<N> ab = a > 17.0f ? F<N>{} + 17.0f : a;  // Phi(-17) is far below the subnormals
        const D<N> d = wide<N>(ab);
        F<N> s;
        const F<N> m = expPartsOf<N>(d * d * -0.5, s);
        const F<N> g = normalTailScaled<N>(ab);
        const F<N> below = timesParts<N>(x * g, m, s);
        const F<N> above = a < 17.0f ? x - x * ((g * m) * s) : x;
        return x >= 0.0f ? above : below;
    } else if constexpr (Fn == VectorFunction::geluTanh) {
        // 1 + tanh(u) = 2 sigmoid(2u), with 2u in double (a float u loses
        // digits that exp(2u) amplifies in the far negative range).
        // Past |x| = 12 the weight is 1 or underflows.
        const F<N> a = absOf<N>(x), ab = a > 12.0f ? F<N>{} + 12.0f : a;
        const D<N> d = wide<N>(ab);
        return weighted<N>(x, -d * (1.0 + 0.044715 * d * d) * (2.0 * 0.79788456080286536));
    } else if constexpr (Fn == VectorFunction::geluSigmoid) {
        const F<N> a = absOf<N>(x), ab = a > 88.0f ? F<N>{} + 88.0f : a;
        return weighted<N>(x, wide<N>(ab) * -1.702);
    } else {
        static_assert(Fn == VectorFunction::elu);
        // exp(x) - 1 near 0 without cancellation: the polynomial less its 1
        // where the reduction leaves x whole.
        const F<N> xc = clampExponent<N>(x);
        const F<N> nearZero = (expSeries<N>(xc) * xc) * xc + xc;
        const F<N> em1 = xc > -0.34657359f ? nearZero : expOf<N>(xc) - 1.0f;
        return x > 0.0f ? x : em1 * alpha;
    }
}

// Whole vectors, then the last few values through the same vector code (a
// value's bits never depend on its place in the array).
// U vectors a step: independent chains the scheduler interleaves, where one
// chain would leave the multiply-add units waiting on its latency.
template <VectorFunction Fn, int N, int U>
VM_INLINE void applyAll(const float* a, float* out, std::size_t n, float alpha) {
    std::size_t i = 0;
    for (; i + N * U <= n; i += N * U) {
        F<N> y[U];
        for (int u = 0; u < U; ++u) y[u] = evaluate<Fn, N>(load<N>(a + i + u * N), alpha);
        for (int u = 0; u < U; ++u) store<N>(out + i + u * N, y[u]);
    }
    for (; i + N <= n; i += N) store<N>(out + i, evaluate<Fn, N>(load<N>(a + i), alpha));
    if (i < n) {
        float buf[N] = {};
        std::memcpy(buf, a + i, (n - i) * sizeof(float));
        store<N>(buf, evaluate<Fn, N>(load<N>(buf), alpha));
        std::memcpy(out + i, buf, (n - i) * sizeof(float));
    }
}

template <int N, int U = 1>
VM_INLINE void applyOn(VectorFunction f, const float* a, float* out, std::size_t n, float alpha) {
    switch (f) {
        case VectorFunction::exp: return applyAll<VectorFunction::exp, N, U>(a, out, n, alpha);
        case VectorFunction::erf: return applyAll<VectorFunction::erf, N, U>(a, out, n, alpha);
        case VectorFunction::tanh: return applyAll<VectorFunction::tanh, N, U>(a, out, n, alpha);
        case VectorFunction::sigmoid: return applyAll<VectorFunction::sigmoid, N, U>(a, out, n, alpha);
        case VectorFunction::silu: return applyAll<VectorFunction::silu, N, U>(a, out, n, alpha);
        case VectorFunction::geluExact: return applyAll<VectorFunction::geluExact, N, U>(a, out, n, alpha);
        case VectorFunction::geluTanh: return applyAll<VectorFunction::geluTanh, N, U>(a, out, n, alpha);
        case VectorFunction::geluSigmoid: return applyAll<VectorFunction::geluSigmoid, N, U>(a, out, n, alpha);
        case VectorFunction::elu: return applyAll<VectorFunction::elu, N, U>(a, out, n, alpha);
    }
}

// Sums of vectors of exponentials: lanes in double, added in a fixed order.
// The sums take the vectors in order whatever U is: the bits of U = 1.
template <int N, int U = 1>
VM_INLINE double shiftedOn(const float* a, float top, float* out, std::size_t n) {
    D<N> lanes{};
    std::size_t i = 0;
    for (; i + N * U <= n; i += N * U) {
        F<N> e[U];
        for (int u = 0; u < U; ++u) e[u] = expOfDifference<N>(load<N>(a + i + u * N), F<N>{} + top);
        for (int u = 0; u < U; ++u) {
            store<N>(out + i + u * N, e[u]);
            lanes += wide<N>(e[u]);
        }
    }
    for (; i + N <= n; i += N) {
        const F<N> e = expOfDifference<N>(load<N>(a + i), F<N>{} + top);
        store<N>(out + i, e);
        lanes += wide<N>(e);
    }
    if (i < n) {
        float buf[N];
        for (float& v : buf) v = -__builtin_inff();
        std::memcpy(buf, a + i, (n - i) * sizeof(float));
        const F<N> e = expOfDifference<N>(load<N>(buf), F<N>{} + top);
        store<N>(buf, e);
        std::memcpy(out + i, buf, (n - i) * sizeof(float));
        lanes += wide<N>(e);
    }
    double sum = 0;
    for (int k = 0; k < N; ++k) sum += lanes[k];
    return sum;
}

template <int N, int U = 1>
VM_INLINE void shiftedByOn(const float* a, const float* top, float* out, double* sums, std::size_t n) {
    std::size_t i = 0;
    for (; i + N * U <= n; i += N * U) {
        F<N> e[U];
        for (int u = 0; u < U; ++u) e[u] = expOfDifference<N>(load<N>(a + i + u * N), load<N>(top + i + u * N));
        for (int u = 0; u < U; ++u) {
            store<N>(out + i + u * N, e[u]);
            D<N> s;
            std::memcpy(&s, sums + i + u * N, sizeof s);
            s += wide<N>(e[u]);
            std::memcpy(sums + i + u * N, &s, sizeof s);
        }
    }
    for (; i + N <= n; i += N) {
        const F<N> e = expOfDifference<N>(load<N>(a + i), load<N>(top + i));
        store<N>(out + i, e);
        D<N> s;
        std::memcpy(&s, sums + i, sizeof s);
        s += wide<N>(e);
        std::memcpy(sums + i, &s, sizeof s);
    }
    if (i < n) {
        float ba[N] = {}, bt[N] = {};
        std::memcpy(ba, a + i, (n - i) * sizeof(float));
        std::memcpy(bt, top + i, (n - i) * sizeof(float));
        store<N>(ba, expOfDifference<N>(load<N>(ba), load<N>(bt)));
        std::memcpy(out + i, ba, (n - i) * sizeof(float));
        for (std::size_t k = 0; k < n - i; ++k) sums[i + k] += ba[k];
    }
}

struct Table {
    void (*apply)(VectorFunction, const float*, float*, std::size_t, float);
    double (*shifted)(const float*, float, float*, std::size_t);
    void (*shiftedBy)(const float*, const float*, float*, double*, std::size_t);
};

void applyGeneric(VectorFunction f, const float* a, float* out, std::size_t n, float alpha) { applyOn<4>(f, a, out, n, alpha); }
double shiftedGeneric(const float* a, float top, float* out, std::size_t n) { return shiftedOn<4>(a, top, out, n); }
void shiftedByGeneric(const float* a, const float* top, float* out, double* sums, std::size_t n) {
    shiftedByOn<4>(a, top, out, sums, n);
}
constexpr Table kGeneric{&applyGeneric, &shiftedGeneric, &shiftedByGeneric};

#if defined(__x86_64__)
#define VM_AVX2 __attribute__((target("avx2,fma")))
#define VM_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx512dq,avx2,fma")))

VM_AVX2 void applyAvx2(VectorFunction f, const float* a, float* out, std::size_t n, float alpha) { applyOn<8>(f, a, out, n, alpha); }
VM_AVX2 double shiftedAvx2(const float* a, float top, float* out, std::size_t n) { return shiftedOn<8>(a, top, out, n); }
VM_AVX2 void shiftedByAvx2(const float* a, const float* top, float* out, double* sums, std::size_t n) {
    shiftedByOn<8>(a, top, out, sums, n);
}
VM_AVX512 void applyAvx512(VectorFunction f, const float* a, float* out, std::size_t n, float alpha) {
    applyOn<16>(f, a, out, n, alpha);
}
VM_AVX512 double shiftedAvx512(const float* a, float top, float* out, std::size_t n) { return shiftedOn<16>(a, top, out, n); }
VM_AVX512 void shiftedByAvx512(const float* a, const float* top, float* out, double* sums, std::size_t n) {
    shiftedByOn<16>(a, top, out, sums, n);
}
constexpr Table kAvx2{&applyAvx2, &shiftedAvx2, &shiftedByAvx2};
constexpr Table kAvx512{&applyAvx512, &shiftedAvx512, &shiftedByAvx512};
#endif

#if defined(__aarch64__)
// Advanced SIMD is in every aarch64 CPU's base set, so the portable path is
// NEON already; this one takes two q-registers a step, two independent
// chains through each polynomial to cover the multiply-add latency (about 4
// cycles at 2 a cycle) that one chain leaves idle. 32 registers hold both
// chains' constants and temporaries. Four lanes a vector: GCC splits wider
// vector types for NEON partly into scalar code. The bits are those of the
// portable path.
void applyNeon(VectorFunction f, const float* a, float* out, std::size_t n, float alpha) { applyOn<4, 2>(f, a, out, n, alpha); }
double shiftedNeon(const float* a, float top, float* out, std::size_t n) { return shiftedOn<4, 2>(a, top, out, n); }
void shiftedByNeon(const float* a, const float* top, float* out, double* sums, std::size_t n) {
    shiftedByOn<4, 2>(a, top, out, sums, n);
}
constexpr Table kNeon{&applyNeon, &shiftedNeon, &shiftedByNeon};
#endif

// The one place the path is chosen (another architecture adds its tables here).
const Table& table() noexcept {
#if defined(__x86_64__)
    switch (vectorMathIsa()) {
        case Isa::avx512: return kAvx512;
        case Isa::avx2: return kAvx2;
        case Isa::neon:
        case Isa::generic: break;
    }
#elif defined(__aarch64__)
    if (vectorMathIsa() == Isa::neon) return kNeon;
#endif
    return kGeneric;
}

}  // namespace

Isa vectorMathIsa() noexcept { return activeIsa(); }

void applyFunction(VectorFunction f, const float* a, float* out, std::size_t n, float alpha) {
    if (n > 0) table().apply(f, a, out, n, alpha);
}

double exponentialsShifted(const float* a, float top, float* out, std::size_t n) {
    return n > 0 ? table().shifted(a, top, out, n) : 0.0;
}

void exponentialsShiftedBy(const float* a, const float* top, float* out, double* sums, std::size_t n) {
    if (n > 0) table().shiftedBy(a, top, out, sums, n);
}

}  // namespace platform::accel
