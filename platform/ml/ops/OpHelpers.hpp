#pragma once
// Small helpers shared by the op families (internal to platform/ml/ops).
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/accel/MatrixParallel.hpp"
#include "platform/accel/VectorOps.hpp"
#include "platform/ml/ops/Kernel.hpp"

namespace ml::ops {

// fn(slot, t) for every task t in [0, tasks), over `slots` pool threads that
// each claim the next task as they come free: a thread that starts late (a
// loaded machine) holds up no more than one task.
template <class F>
void claimTasks(std::int64_t tasks, std::int64_t slots, F&& fn) {
    std::atomic<std::int64_t> next{0};
    platform::accel::parallelFor(static_cast<std::size_t>(std::max<std::int64_t>(1, std::min(slots, tasks))), 1,
                                 [&](std::size_t sb, std::size_t se) {
                                     for (std::size_t slot = sb; slot < se; ++slot)
                                         for (std::int64_t t = next.fetch_add(1, std::memory_order_relaxed); t < tasks;
                                              t = next.fetch_add(1, std::memory_order_relaxed))
                                             fn(slot, t);
                                 });
}

using Strides = std::array<std::int64_t, kMaxRank>;

inline Strides denseStrides(const Shape& s) {
    Strides st{};
    // An empty tensor addresses no element; its other dims may multiply past
    // any integer.
    if (s.count() == 0) {
        for (int i = 0; i < s.rank; ++i) st[static_cast<std::size_t>(i)] = 1;
        return st;
    }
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

// transpose(x, perm) of a dense x of shape `in`, as a view of x: the shape
// and the strides of x along it. Returns what is wrong with `perm` ("perm
// does not match the rank", "perm is not a permutation"), or null.
inline const char* permutedView(const Shape& in, const std::vector<std::int64_t>& perm, Shape& shape, Strides& strides) {
    if (static_cast<int>(perm.size()) != in.rank) return "perm does not match the rank";
    const Strides dense = denseStrides(in);
    std::array<bool, kMaxRank> seen{};
    shape = Shape{};
    strides = Strides{};
    for (std::size_t i = 0; i < perm.size(); ++i) {
        const auto p = normalizeAxis(perm[i], in.rank);
        if (!p || seen[static_cast<std::size_t>(*p)]) return "perm is not a permutation";
        seen[static_cast<std::size_t>(*p)] = true;
        shape.push(in[*p]);
        strides[i] = dense[static_cast<std::size_t>(*p)];
    }
    return nullptr;
}

// Splits `count` items over the pool when the work is large enough: into
// chunks of at least kMinWork, but never fewer than one per thread (an op
// worth splitting at all, such as a layer norm over 188 x 1024, is left to
// two or three threads otherwise, and the rest wait through it).
template <class F>
void parallelRange(std::int64_t count, std::int64_t workPerItem, F&& fn) {
    constexpr std::int64_t kMinWork = 1 << 16;
    if (count <= 1 || count * workPerItem < 2 * kMinWork) {
        fn(std::int64_t{0}, count);
        return;
    }
    const auto threads = static_cast<std::int64_t>(std::max<std::size_t>(1, platform::accel::poolThreads()));
    const auto grain = static_cast<std::size_t>(
        std::max<std::int64_t>(1, std::min(kMinWork / std::max<std::int64_t>(workPerItem, 1), (count + threads - 1) / threads)));
    platform::accel::parallelFor(static_cast<std::size_t>(count), grain, [&](std::size_t b, std::size_t e) {
        fn(static_cast<std::int64_t>(b), static_cast<std::int64_t>(e));
    });
}

// dst[0, n) = src[0, n) for 4-byte elements, split over the pool from a
// few hundred KB on: one core copying a cache row by row is a serial gap
// the other threads wait through.
inline void copyElements(std::int32_t* dst, const std::int32_t* src, std::int64_t n) {
    parallelRange(n, 4, [&](std::int64_t b, std::int64_t e) {
        std::memcpy(dst + b, src + b, static_cast<std::size_t>(e - b) * 4);
    });
}

// Moves elements (4 bytes each) between the strided view `view` (addressed
// by `offset` and `strides` of any sign over `shape`) and the dense `dense`:
// gathers into `dense`, or with Scatter writes `dense` into the view.
// Callers guarantee every address lies inside the strided buffer.
template <bool Scatter>
void stridedMove(std::int32_t* view, std::int64_t offset, const Strides& strides, const Shape& shape,
                 std::int32_t* dense) {
    const std::int64_t n = shape.count();
    if (n <= 0) return;
    const int r = shape.rank;
    if (r == 0) {
        if (Scatter) view[offset] = dense[0];
        else dense[0] = view[offset];
        return;
    }
    const std::int64_t inner = shape[r - 1];
    const std::int64_t is = strides[static_cast<std::size_t>(r - 1)];
    const std::int64_t rows = n / inner;
    // The last two dims swapped (a [T, C] <-> [C, T] transpose, per batch):
    // gathered in 16 x 16 register tiles, not one element per cache line.
    if (!Scatter && r >= 2 && is > 1 && strides[static_cast<std::size_t>(r - 2)] == 1 && inner >= 8 && shape[r - 2] >= 8) {
        const std::int64_t cols = shape[r - 2], blocks = (cols + 15) / 16;
        parallelRange(rows / cols * blocks, 16 * inner * 4, [&](std::int64_t b, std::int64_t e) {
            for (std::int64_t item = b; item < e; ++item) {
                const std::int64_t matrix = item / blocks, c0 = item % blocks * 16;
                std::int64_t off = offset, rem = matrix;
                for (int d = r - 3; d >= 0; --d) {
                    off += (rem % shape[d]) * strides[static_cast<std::size_t>(d)];
                    rem /= shape[d];
                }
                platform::accel::transposeWords(view + off + c0, static_cast<std::size_t>(is), static_cast<std::size_t>(inner),
                                                static_cast<std::size_t>(std::min<std::int64_t>(16, cols - c0)),
                                                dense + (matrix * cols + c0) * inner, static_cast<std::size_t>(inner));
            }
        });
        return;
    }
    // Short rows whose source runs along the third last dim, swapped with
    // the second last (a [C, T, 16] -> [T, C, 16] transpose): blocks of 16
    // along the second last dim read 16 rows of the source one after another
    // each, and write their destination rows together, instead of one cache
    // line per row from far apart.
    if (!Scatter && r >= 3 && is == 1 && inner <= 64 && strides[static_cast<std::size_t>(r - 3)] == inner &&
        strides[static_cast<std::size_t>(r - 2)] > inner && shape[r - 2] >= 16) {
        const std::int64_t T = shape[r - 3], C = shape[r - 2], blocks = (C + 15) / 16;
        const std::int64_t cs = strides[static_cast<std::size_t>(r - 2)];
        parallelRange(rows / (T * C) * blocks, 16 * T * inner * 4, [&](std::int64_t b, std::int64_t e) {
            for (std::int64_t item = b; item < e; ++item) {
                const std::int64_t matrix = item / blocks, c0 = item % blocks * 16, c1 = std::min(C, c0 + 16);
                std::int64_t off = offset, rem = matrix;
                for (int d = r - 4; d >= 0; --d) {
                    off += (rem % shape[d]) * strides[static_cast<std::size_t>(d)];
                    rem /= shape[d];
                }
                for (std::int64_t t = 0; t < T; ++t) {
                    std::int32_t* o = dense + ((matrix * T + t) * C + c0) * inner;
                    const std::int32_t* v = view + off + t * inner + c0 * cs;
                    for (std::int64_t c = c0; c < c1; ++c, o += inner, v += cs)
                        for (std::int64_t j = 0; j < inner; ++j) o[j] = v[j];
                }
            }
        });
        return;
    }
    // A moved element costs more than its copy: the source is often a product
    // just written by the other threads' caches.
    parallelRange(rows, inner * 4, [&](std::int64_t rb, std::int64_t re) {
        std::array<std::int64_t, kMaxRank> idx{};
        std::int64_t off = offset, rem = rb;
        for (int d = r - 2; d >= 0; --d) {
            const auto du = static_cast<std::size_t>(d);
            idx[du] = rem % shape[d];
            rem /= shape[d];
            off += idx[du] * strides[du];
        }
        // Rows come in runs along the second last dim, one stride apart: the
        // index bookkeeping runs once per run, not per row (rows of a few
        // elements, such as a [C, T, 16] -> [T, C, 16] transpose, are mostly that).
        const int d2 = r - 2;
        const std::int64_t step = d2 >= 0 ? strides[static_cast<std::size_t>(d2)] : 0;
        const bool shortRows = is == 1 && inner <= 64;
        for (std::int64_t row = rb; row < re;) {
            const std::int64_t run = d2 >= 0 ? std::min(re - row, shape[d2] - idx[static_cast<std::size_t>(d2)]) : re - row;
            std::int32_t* o = dense + row * inner;
            for (std::int64_t k = 0; k < run; ++k, o += inner, off += step) {
                std::int32_t* v = view + off;
                if (shortRows) {
                    if (Scatter)
                        for (std::int64_t j = 0; j < inner; ++j) v[j] = o[j];
                    else
                        for (std::int64_t j = 0; j < inner; ++j) o[j] = v[j];
                } else if (Scatter) {
                    if (is == 1) std::memcpy(v, o, static_cast<std::size_t>(inner) * 4);
                    else
                        for (std::int64_t j = 0; j < inner; ++j) v[j * is] = o[j];
                } else if (is == 1) {
                    std::memcpy(o, v, static_cast<std::size_t>(inner) * 4);
                } else {
                    for (std::int64_t j = 0; j < inner; ++j) o[j] = v[j * is];
                }
            }
            row += run;
            if (d2 < 0) break;
            // The run ended at the end of the second last dim or of the chunk.
            auto& i2 = idx[static_cast<std::size_t>(d2)];
            i2 += run;
            if (i2 < shape[d2]) continue;
            off -= step * shape[d2];
            i2 = 0;
            for (int d = d2 - 1; d >= 0; --d) {
                const auto du = static_cast<std::size_t>(d);
                off += strides[du];
                if (++idx[du] < shape[d]) break;
                off -= strides[du] * shape[d];
                idx[du] = 0;
            }
        }
    });
}

inline void stridedCopy(const std::int32_t* src, std::int64_t offset, const Strides& strides, const Shape& shape,
                        std::int32_t* dst) {
    stridedMove<false>(const_cast<std::int32_t*>(src), offset, strides, shape, dst);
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
    ctx.checkBudget(s);
    if (s.count() < 0) ctx.fail("shape " + s.text() + " is too large");
}

}  // namespace ml::ops
