#pragma once
// Small helpers shared by the op families (internal to platform/ml/ops).
#include <array>
#include <cstdint>
#include <optional>

#include "platform/accel/MatrixParallel.hpp"
#include "platform/ml/ops/Kernel.hpp"

namespace ml::ops {

using Strides = std::array<std::int64_t, kMaxRank>;

inline Strides denseStrides(const Shape& s) {
    Strides st{};
    std::int64_t acc = 1;
    for (int i = s.rank - 1; i >= 0; --i) {
        st[static_cast<std::size_t>(i)] = acc;
        acc *= s[i];
    }
    return st;
}

// Numpy-style broadcast of two shapes; nullopt when incompatible.
inline std::optional<Shape> broadcastShapes(const Shape& a, const Shape& b) {
    Shape out;
    out.rank = a.rank > b.rank ? a.rank : b.rank;
    for (int i = 0; i < out.rank; ++i) {
        const int ia = i - (out.rank - a.rank), ib = i - (out.rank - b.rank);
        const std::int64_t da = ia >= 0 ? a[ia] : 1, db = ib >= 0 ? b[ib] : 1;
        if (da != db && da != 1 && db != 1) return std::nullopt;
        out[i] = da == 1 ? db : da;
    }
    return out;
}

// Strides of `in` (dense) laid over `out` for broadcasting: 0 on broadcast dims.
inline Strides broadcastStrides(const Shape& in, const Shape& out) {
    Strides st{};
    const Strides dense = denseStrides(in);
    for (int i = 0; i < out.rank; ++i) {
        const int j = i - (out.rank - in.rank);
        st[static_cast<std::size_t>(i)] = (j >= 0 && in[j] != 1) ? dense[static_cast<std::size_t>(j)] : 0;
    }
    return st;
}

// Splits `count` items over the pool when the work is large enough.
template <class F>
void parallelRange(std::int64_t count, std::int64_t workPerItem, F&& fn) {
    constexpr std::int64_t kMinWork = 1 << 16;
    if (count <= 1 || count * workPerItem < 2 * kMinWork) {
        fn(std::int64_t{0}, count);
        return;
    }
    const auto grain = static_cast<std::size_t>(std::max<std::int64_t>(1, kMinWork / std::max<std::int64_t>(workPerItem, 1)));
    platform::accel::parallelFor(static_cast<std::size_t>(count), grain, [&](std::size_t b, std::size_t e) {
        fn(static_cast<std::int64_t>(b), static_cast<std::int64_t>(e));
    });
}

// Output shape of a tensor of known rank given a runtime shape tensor.
inline Shape shapeFromTensor(ExecContext& ctx, const Tensor& t) {
    if (t.storage() != Storage::i32 && t.storage() != Storage::f32) ctx.fail("a shape must be numeric");
    if (t.rank() > 1) ctx.fail("a shape must be a vector");
    if (t.count() > kMaxRank) ctx.fail("rank exceeds " + std::to_string(kMaxRank));
    Shape s;
    for (std::int64_t k = 0; k < t.count(); ++k) s.push(t.intAt(k));
    return s;
}

inline void checkCount(ExecContext& ctx, const Shape& s) {
    for (int i = 0; i < s.rank; ++i)
        if (s[i] < 0) ctx.fail("negative dimension in " + s.text());
    if (s.count() < 0) ctx.fail("shape " + s.text() + " is too large");
}

}  // namespace ml::ops
