// Random tensors: random_uniform, random_normal, random_bernoulli and
// random_categorical. With an explicit seed (>= 0) every prediction gives the
// same values: element k is drawn from a counter-based generator
// (SplitMix64 of seed and k), so results do not depend on threads or call
// order. Seed -1 draws a fresh seed per prediction.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <random>

#include "platform/ml/ops/OpHelpers.hpp"
#include "platform/ml/ops/OpRegistry.hpp"

namespace ml::ops {

namespace {

// A bijection on 64-bit values: distinct inputs give distinct outputs. The added constant keeps 0
// from mapping to itself.
std::uint64_t mix(std::uint64_t z) {
    z += 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Uniform in [0, 1) with 24 random bits, for draw k of a stream.
float uniformAt(std::uint64_t seed, std::uint64_t k) {
    // The top 24 bits fit a float exactly, so the largest result is 16777215/16777216, still below
    // 1. The seed is mixed before the xor; otherwise seeds 0 and 1 would give the same values with
    // neighbouring draws swapped.
    return static_cast<float>(mix(mix(seed) ^ k) >> 40) * (1.0f / 16777216.0f);
}

// Any negative seed asks for a fresh one, not only -1. The counter separates calls that read the
// same clock tick. Kernels call this once per run, so all elements of an output share one stream.
std::uint64_t seedFor(std::int64_t seed) {
    if (seed >= 0) return static_cast<std::uint64_t>(seed);
    static std::atomic<std::uint64_t> counter{0};
    const auto now = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    static const std::uint64_t boot = std::random_device{}();
    return mix(now ^ boot ^ counter.fetch_add(1));
}

enum class Dist { uniform, normal, bernoulli };

struct Params {
    Dist dist;
    float a = 0, b = 1;  // low/high, mean/stddev, prob
    std::int64_t seed = -1;
};

// Shared by the three wrappers below. Distribution parameters are constants checked here, while
// the shape is read on each run, so one kernel can serve outputs of different sizes.
std::unique_ptr<Kernel> prepareRandom(OpBuilder& b, Dist dist) {
    const ValueRef shape = b.input("shape");
    b.expectOutputs(1);
    b.expectStorage(shape, "shape", {Storage::i32});
    b.expectOutputStorage(0, {Storage::f32, Storage::i32});
    Params p{dist};
    switch (dist) {
        case Dist::uniform:
            p.a = static_cast<float>(b.constFloat("low", 0.0));
            p.b = static_cast<float>(b.constFloat("high", 1.0));
            // The negated comparison also rejects NaN. Equal bounds pass and give a constant
            // tensor.
            if (!(p.a <= p.b)) b.fail("low must not exceed high");
            break;
        case Dist::normal:
            p.a = static_cast<float>(b.constFloat("mean", 0.0));
            p.b = static_cast<float>(b.constFloat("stddev", 1.0));
            if (!(p.b >= 0)) b.fail("stddev must not be negative");
            break;
        case Dist::bernoulli:
            p.a = static_cast<float>(b.constFloat("prob", 0.5));
            if (!(p.a >= 0 && p.a <= 1)) b.fail("prob must lie in [0, 1]");
            break;
    }
    p.seed = b.constInt("seed", -1);
    return makeKernel([ss = shape.slot, p](ExecContext& ctx) {
        const Shape s = shapeFromTensor(ctx, ctx.in(ss));
        checkCount(ctx, s);
        Tensor& out = ctx.out(0, s);
        const std::uint64_t seed = seedFor(p.seed);
        const std::int64_t n = out.count();
        const bool isFloat = out.storage() == Storage::f32;
        auto put = [&](std::int64_t k, float v) {
            // Floor rather than a plain cast, which truncates towards zero: with low -2 and high 2
            // the integers -2, -1, 0 and 1 are equally likely, where truncation would give 0 twice
            // its share.
            if (isFloat) out.f()[k] = v;
            else out.i()[k] = static_cast<std::int32_t>(std::floor(v));
        };
        for (std::int64_t k = 0; k < n; ++k) {
            const auto u = static_cast<std::uint64_t>(k);
            switch (p.dist) {
                case Dist::uniform: put(k, p.a + (p.b - p.a) * uniformAt(seed, u)); break;
                case Dist::bernoulli: put(k, uniformAt(seed, u) < p.a ? 1.0f : 0.0f); break;
                case Dist::normal: {
                    // Box-Muller over draws 2k and 2k+1; 1 - u keeps the logarithm finite.
                    const float u1 = 1.0f - uniformAt(seed, 2 * u), u2 = uniformAt(seed, 2 * u + 1);
                    // u1 lies in [2^-24, 1], so z stays within about 5.8 of zero. Each element has
                    // its own pair of draws, so none is shared between elements.
                    const float z = std::sqrt(-2.0f * std::log(u1)) * std::cos(6.28318530717958648f * u2);
                    put(k, p.a + p.b * z);
                    break;
                }
            }
        }
    });
}

std::unique_ptr<Kernel> prepareUniform(OpBuilder& b) { return prepareRandom(b, Dist::uniform); }
std::unique_ptr<Kernel> prepareNormal(OpBuilder& b) { return prepareRandom(b, Dist::normal); }
std::unique_ptr<Kernel> prepareBernoulli(OpBuilder& b) { return prepareRandom(b, Dist::bernoulli); }

// random_categorical: `size` class indices per row of x [..., K], drawn from
// softmax(x) ("logits") or from x itself ("probs").
std::unique_ptr<Kernel> prepareCategorical(OpBuilder& b) {
    const ValueRef x = b.input("x");
    b.expectOutputs(1);
    b.expectStorage(x, "x", {Storage::f32});
    b.expectOutputStorage(0, {Storage::f32, Storage::i32});
    const std::string mode = b.constString("mode", std::string("logits"));
    if (mode != "logits" && mode != "probs") b.fail("mode must be \"logits\" or \"probs\"");
    const std::int64_t size = b.constInt("size", 1);
    if (size < 1 || size > (std::int64_t{1} << 24)) b.fail("invalid size");
    const std::int64_t seed = b.constInt("seed", -1);
    return makeKernel([xs = x.slot, logits = mode == "logits", size, seed](ExecContext& ctx) {
        const Tensor& t = ctx.in(xs);
        if (t.rank() < 1 || t.shape[t.rank() - 1] < 1) ctx.fail("x must end in a non-empty class dim");
        const std::int64_t K = t.shape[t.rank() - 1], rows = t.count() / K;
        Shape s = t.shape;
        // Only the class dim changes: x of [2, 5] with size 3 gives [2, 3].
        s[s.rank - 1] = size;
        Tensor& out = ctx.out(0, s);
        const std::uint64_t sd = seedFor(seed);
        float* cdf = ctx.scratchFloats(static_cast<std::size_t>(K));
        for (std::int64_t r = 0; r < rows; ++r) {
            const float* row = t.f() + r * K;
            double total = 0;
            // Subtracting the row's maximum makes the largest weight e^0 = 1, so large logits
            // cannot overflow. The common factor cancels because draws are scaled by total: logits
            // 1000 and 1001 weigh e^-1 and 1.
            const float m = logits ? *std::max_element(row, row + K) : 0.0f;
            for (std::int64_t j = 0; j < K; ++j) {
                // In "probs" mode negative entries count as zero, and a row need not sum to 1.
                const double w = logits ? std::exp(static_cast<double>(row[j] - m)) : std::max(0.0f, row[j]);
                total += w;
                cdf[j] = static_cast<float>(total);
            }
            if (!(total > 0)) ctx.fail("a row of x gives no probability mass");
            for (std::int64_t k = 0; k < size; ++k) {
                // The draw index is the element's flat output position, so rows do not repeat each
                // other's draws: row 2, size 3, k = 1 uses draw 7.
                const float u = uniformAt(sd, static_cast<std::uint64_t>(r * size + k)) * static_cast<float>(total);
                // The first entry above u wins, so a class without weight is passed over: weights
                // 0.25, 0, 0.75 give cdf 0.25, 0.25, 1, and u = 0.25 selects class 2.
                std::int64_t j = std::upper_bound(cdf, cdf + K, u) - cdf;
                // Keeps j a valid class when no entry of cdf exceeds u.
                j = std::min(j, K - 1);
                if (out.storage() == Storage::f32) out.f()[r * size + k] = static_cast<float>(j);
                else out.i()[r * size + k] = static_cast<std::int32_t>(j);
            }
        }
    });
}

}  // namespace

void registerRandomOps(OpRegistry& r) {
    // One entry per op is enough for later opsets as well, since lookup falls back to the latest
    // definition not newer than the model's.
    r.add("random_uniform", 15, &prepareUniform);
    r.add("random_normal", 15, &prepareNormal);
    r.add("random_bernoulli", 15, &prepareBernoulli);
    r.add("random_categorical", 15, &prepareCategorical);
}

}  // namespace ml::ops
