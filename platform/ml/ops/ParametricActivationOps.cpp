// Activations with one parameter per channel (axis 1 of [B, C, ...]):
// prelu and softplus_parametric.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "platform/ml/ops/OpHelpers.hpp"
#include "platform/ml/ops/OpRegistry.hpp"

namespace ml::ops {

namespace {

// A per-channel constant: a vector (a scalar counts as one channel).
std::vector<float> channelParameter(OpBuilder& b, const ValueRef& x, const char* name) {
    const ValueRef v = b.input(name);
    if (!v.isConst()) b.fail(std::string(name) + " must be a constant");
    b.expectStorage(v, name, {Storage::f32});
    // Before ios17 the parameters share x's type; from ios17 on any float type.
    if (b.opset() < 17 && v.dtype() != x.dtype()) b.fail(std::string(name) + " must have the type of x");
    const Tensor& t = *v.constant;
    if (t.rank() > 1 || t.count() < 1) b.fail(std::string(name) + " must be a vector, not of shape " + t.shape.text());
    std::vector<float> out;
    for (std::int64_t k = 0; k < t.count(); ++k) out.push_back(static_cast<float>(t.at(k)));
    return out;
}

// Channels and the elements per (batch, channel) of x, with the parameter
// lengths checked against the channel count.
struct Blocks {
    std::int64_t batches = 0, channels = 0, inner = 1;
};

Blocks blocksOf(ExecContext& ctx, const Tensor& in, std::size_t paramCount, int minRank, int maxRank) {
    if (in.rank() < minRank || in.rank() > maxRank)
        ctx.fail("x must have rank " + std::to_string(minRank) +
                 (maxRank >= kMaxRank ? std::string(" or more") : " to " + std::to_string(maxRank)) + ", not " +
                 std::to_string(in.rank()));
    Blocks b;
    b.batches = in.shape[0];
    b.channels = in.shape[1];
    if (paramCount != 1 && static_cast<std::int64_t>(paramCount) != b.channels)
        ctx.fail("the parameters have " + std::to_string(paramCount) + " values for " + std::to_string(b.channels) +
                 " channels");
    // An empty tensor's other dims may be of any size: nothing to walk.
    if (in.count() == 0) {
        b.batches = 0;
        return b;
    }
    for (int i = 2; i < in.rank(); ++i) b.inner *= in.shape[i];
    return b;
}

void expectFloat(OpBuilder& b, const ValueRef& x) {
    b.expectOutputs(1);
    b.expectStorage(x, "x", {Storage::f32});
    b.expectOutputStorage(0, {Storage::f32});
}

bool allEqual(const std::vector<float>& v) {
    for (float a : v)
        if (a != v[0]) return false;
    return true;
}

// At ranks 3 and 5 a model may give one alpha per channel, but they must all
// be the same value.
std::string equalAlphas(int rank) {
    return "alpha must hold the same value for every channel at rank " + std::to_string(rank);
}

// x if x > 0 else alpha[c]·x. Ranks 3 and 5 take one alpha for every
// channel (all values equal), as the op's definition has it.
std::unique_ptr<Kernel> preparePrelu(OpBuilder& b) {
    const ValueRef x = b.input("x");
    expectFloat(b, x);
    const int rank = x.rank();
    if (rank >= 0 && (rank < 3 || rank > 5)) b.fail("x must have rank 3, 4 or 5, not " + std::to_string(rank));
    std::vector<float> alpha = channelParameter(b, x, "alpha");
    const bool uniform = allEqual(alpha);
    if ((rank == 3 || rank == 5) && !uniform) b.fail(equalAlphas(rank));
    return makeKernel([xs = x.slot, alpha = std::move(alpha), uniform](ExecContext& ctx) {
        const Tensor& in = ctx.in(xs);
        const Blocks k = blocksOf(ctx, in, alpha.size(), 3, 5);
        if ((in.rank() == 3 || in.rank() == 5) && !uniform) ctx.fail(equalAlphas(in.rank()));
        Tensor& out = ctx.out(0, in.shape);
        const float* src = in.f();
        float* dst = out.f();
        for (std::int64_t n = 0; n < k.batches; ++n)
            for (std::int64_t c = 0; c < k.channels; ++c) {
                const float a = alpha[alpha.size() == 1 ? 0 : static_cast<std::size_t>(c)];
                const std::int64_t base = (n * k.channels + c) * k.inner;
                for (std::int64_t i = base; i < base + k.inner; ++i) dst[i] = src[i] > 0 ? src[i] : a * src[i];
            }
    });
}

// alpha[c] · ln(1 + e^(beta[c]·x)), in the stable form max(z, 0) + ln(1 + e^-|z|).
std::unique_ptr<Kernel> prepareSoftplusParametric(OpBuilder& b) {
    const ValueRef x = b.input("x");
    expectFloat(b, x);
    if (x.rank() >= 0 && x.rank() < 3) b.fail("x must have rank 3 or more, not " + std::to_string(x.rank()));
    std::vector<float> alpha = channelParameter(b, x, "alpha"), beta = channelParameter(b, x, "beta");
    if (alpha.size() != beta.size()) b.fail("alpha and beta must have the same length");
    return makeKernel([xs = x.slot, alpha = std::move(alpha), beta = std::move(beta)](ExecContext& ctx) {
        const Tensor& in = ctx.in(xs);
        const Blocks k = blocksOf(ctx, in, alpha.size(), 3, kMaxRank);
        Tensor& out = ctx.out(0, in.shape);
        const float* src = in.f();
        float* dst = out.f();
        for (std::int64_t n = 0; n < k.batches; ++n)
            for (std::int64_t c = 0; c < k.channels; ++c) {
                const auto cu = alpha.size() == 1 ? std::size_t{0} : static_cast<std::size_t>(c);
                const float a = alpha[cu], be = beta[cu];
                const std::int64_t base = (n * k.channels + c) * k.inner;
                for (std::int64_t i = base; i < base + k.inner; ++i) {
                    const float z = be * src[i];
                    dst[i] = a * (std::max(z, 0.0f) + std::log1p(std::exp(-std::fabs(z))));
                }
            }
    });
}

}  // namespace

void registerParametricActivationOps(OpRegistry& r) {
    r.add("prelu", 15, &preparePrelu);
    r.add("prelu", 17, &preparePrelu);
    r.add("softplus_parametric", 15, &prepareSoftplusParametric);
    r.add("softplus_parametric", 17, &prepareSoftplusParametric);
}

}  // namespace ml::ops
