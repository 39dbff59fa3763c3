/*
 * Builds a centroid-linkage merge tree and exports it through a C entry point that turns
 * exceptions into return codes. For each active node but the lowest, run() keeps the nearest
 * neighbour among lower ids; a min-heap over those distances yields the next pair, whose centroid
 * becomes a new node with the next id. A neighbour that was merged away is searched for again only
 * when its node reaches the top. Distances stay squared until the output rows are written. The
 * heap reads its keys from run()'s distance array, so both must change in step.
 */
#include "zuruduve/FastClusterWrapper/FastClusterWrapper.hpp"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

// Does not derive from std::exception, so the entry point needs a separate catch clause to give it
// code 5.
struct nan_error {};

// Overflow-checked element count times element size.
std::size_t checkedBytes(std::uint64_t count, std::size_t elementSize) {
    if (count > std::numeric_limits<std::size_t>::max() / elementSize) throw std::bad_alloc();
    return static_cast<std::size_t>(count) * elementSize;
}

// Owning array from malloc or calloc. No constructors run, so T must be a trivial type, and with
// `zero` false the elements are indeterminate until written.
template <typename T>
class Buffer {
public:
    Buffer(std::uint64_t count, bool zero) {
        // A count of zero is raised to one, so a null result can only mean that memory ran out.
        const std::size_t bytes = checkedBytes(count == 0 ? 1 : count, sizeof(T));
        data_ = static_cast<T*>(zero ? std::calloc(bytes / sizeof(T), sizeof(T)) : std::malloc(bytes));
        if (!data_) throw std::bad_alloc();
    }
    ~Buffer() { std::free(data_); }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    T& operator[](std::size_t i) { return data_[i]; }
    const T& operator[](std::size_t i) const { return data_[i]; }
    T* get() { return data_; }

private:
    T* data_ = nullptr;
};

// The same fused multiply-adds either way; with the instruction available
// they are inlined instead of calling the library routine per coordinate.
#define ZURUDUVE_FOUR_SUMS(NAME, ATTRIBUTE)                                                            \
    ATTRIBUTE void NAME(const double* pa, const double* const* pb, std::size_t d, double* out) {       \
        double s0 = 0, s1 = 0, s2 = 0, s3 = 0;                                                          \
        for (std::size_t k = 0; k < d; ++k) {                                                           \
            const double x = pa[k];                                                                     \
            const double d0 = x - pb[0][k], d1 = x - pb[1][k], d2 = x - pb[2][k], d3 = x - pb[3][k];    \
            s0 = __builtin_fma(d0, d0, s0);                                                             \
            s1 = __builtin_fma(d1, d1, s1);                                                             \
            s2 = __builtin_fma(d2, d2, s2);                                                             \
            s3 = __builtin_fma(d3, d3, s3);                                                             \
        }                                                                                               \
        out[0] = s0;                                                                                    \
        out[1] = s1;                                                                                    \
        out[2] = s2;                                                                                    \
        out[3] = s3;                                                                                    \
    }
ZURUDUVE_FOUR_SUMS(sumsPortable, )
#if defined(__x86_64__)
ZURUDUVE_FOUR_SUMS(sumsFma, __attribute__((target("fma"))))

bool hasFma() {
    // Asks the CPU once and keeps the answer; sumsFma must not run where the instruction is
    // absent.
    static const bool yes = __builtin_cpu_supports("fma");
    return yes;
}
#else
// Other targets (aarch64) have the instruction in their base set, so the
// portable sums are already fused and inlined.
constexpr auto sumsFma = sumsPortable;
constexpr bool hasFma() { return false; }
#endif
#undef ZURUDUVE_FOUR_SUMS

// Centroids by node id: ids below n are the caller's points, which are not copied and must outlive
// this object; ids from n up are merged centroids, readable only after merge() has filled them.
class CentroidDissimilarity {
public:
    CentroidDissimilarity(const double* points, std::size_t n, std::size_t d)
        : points_(points), n_(n), d_(d), merged_(checkedProduct(n - 1, d), true), members_(2 * n - 1, true) {
        for (std::size_t i = 0; i < n; ++i) members_[i] = 1;
    }

    double sqdist(std::size_t a, std::size_t b) const {
        const double* pa = row(a);
        const double* pb = row(b);
        double s = 0;
        for (std::size_t k = 0; k < d_; ++k) {
            const double diff = pa[k] - pb[k];
            s = std::fma(diff, diff, s);
        }
        // NaN compares false with everything, so it would slip through the strictly-smaller test
        // in nearest() and upset the heap order; infinity is let through.
        if (std::isnan(s)) throw nan_error{};
        return s;
    }

    // Four distances from `a` at once: each sum keeps its own coordinate
    // order (so the values equal sqdist's), the four chains hide the latency.
    void sqdist4(std::size_t a, const std::size_t* b, double* out) const {
        const double* rows[4] = {row(b[0]), row(b[1]), row(b[2]), row(b[3])};
        if (hasFma()) sumsFma(row(a), rows, d_, out);
        else sumsPortable(row(a), rows, d_, out);
        if (std::isnan(out[0]) || std::isnan(out[1]) || std::isnan(out[2]) || std::isnan(out[3])) throw nan_error{};
    }

    void merge(std::size_t a, std::size_t b, std::size_t m) {
        const double na = members_[a];
        const double nb = members_[b];
        const double* pa = row(a);
        const double* pb = row(b);
        double* pm = merged_.get() + (m - n_) * d_;
        // Mean weighted by member count: a cluster of 1 at 0 and one of 3 at 4 give (0 * 1 + 4 *
        // 3) / 4 = 3.
        for (std::size_t k = 0; k < d_; ++k) pm[k] = std::fma(pa[k], na, pb[k] * nb) / (na + nb);
        members_[m] = members_[a] + members_[b];
    }

private:
    static std::uint64_t checkedProduct(std::uint64_t a, std::uint64_t b) {
        if (b != 0 && a > std::numeric_limits<std::uint64_t>::max() / b) throw std::bad_alloc();
        return a * b;
    }
    const double* row(std::size_t id) const {
        return id < n_ ? points_ + id * d_ : merged_.get() + (id - n_) * d_;
    }
    const double* points_;
    std::size_t n_;
    std::size_t d_;
    // Mutable because row() is const while get() is not.
    mutable Buffer<double> merged_;
    Buffer<std::int32_t> members_;
};

// Indexed binary min-heap of node ids. heap_ maps position to node and pos_ maps node to position,
// so a node can be removed or replaced without a search. Keys are borrowed and read live, so a
// changed key needs a sift right away.
class binary_min_heap {
public:
    // Holds nodes 1..size, position p holding node p+1; keys are `key`.
    binary_min_heap(std::size_t size, std::size_t nodeCount, const double* key)
        : heap_(size, false), pos_(nodeCount, false), size_(size), key_(key) {
        for (std::size_t p = 0; p < size; ++p) {
            heap_[p] = static_cast<std::int32_t>(p + 1);
            pos_[p + 1] = static_cast<std::int32_t>(p);
        }
        // Sifts the parents from the last one back to the root; with 5 nodes these are positions 1
        // and 0. The keys must already be filled in.
        for (std::size_t p = size / 2; p-- > 0;) siftDown(p);
    }

    std::int32_t top() const { return heap_[0]; }

    void remove(std::int32_t x) {
        const std::size_t i = static_cast<std::size_t>(pos_[x]);
        --size_;
        const std::int32_t last = heap_[size_];
        heap_[i] = last;
        pos_[last] = static_cast<std::int32_t>(i);
        if (i == size_) return;
        // The last node fills the hole and may come from another subtree, so it can need to move
        // up as well as down. The key of x must still be the one it was placed by.
        if (key_[last] <= key_[x]) siftUp(i);
        else siftDown(i);
    }

    // `value` is already stored as the new node's key by the caller.
    void replace(std::int32_t oldNode, std::int32_t newNode, double value) {
        const std::size_t i = static_cast<std::size_t>(pos_[oldNode]);
        heap_[i] = newNode;
        pos_[newNode] = static_cast<std::int32_t>(i);
        // The old node's key must still be in the array, since it decides the direction.
        if (value <= key_[oldNode]) siftUp(i);
        else siftDown(i);
    }

    void siftDownNode(std::int32_t x) { siftDown(static_cast<std::size_t>(pos_[x])); }

private:
    double k(std::size_t p) const { return key_[heap_[p]]; }
    void swap(std::size_t a, std::size_t b) {
        const std::int32_t t = heap_[a];
        heap_[a] = heap_[b];
        heap_[b] = t;
        pos_[heap_[a]] = static_cast<std::int32_t>(a);
        pos_[heap_[b]] = static_cast<std::int32_t>(b);
    }
    void siftDown(std::size_t i) {
        for (;;) {
            std::size_t l = 2 * i + 1;
            if (l >= size_) return;
            std::size_t r = l + 1;
            std::size_t c;
            if (k(l) >= k(i)) {
                if (r < size_ && k(r) < k(i)) c = r;
                else return;
            } else {
                c = (r < size_ && k(r) < k(l)) ? r : l;
            }
            swap(i, c);
            i = c;
        }
    }
    void siftUp(std::size_t i) {
        while (i > 0) {
            const std::size_t parent = (i - 1) / 2;
            if (!(k(i) < k(parent))) return;
            swap(i, parent);
            i = parent;
        }
    }
    Buffer<std::int32_t> heap_;
    Buffer<std::int32_t> pos_;
    std::size_t size_;
    const double* key_;
};

// Nearest of the candidates `next(first)`, ... (ids below `limit`) to node
// `a`, starting from `first`; a candidate wins only when strictly closer.
template <typename Next>
std::pair<double, std::size_t> nearest(const CentroidDissimilarity& dist, std::size_t a, std::size_t first,
                                       std::size_t limit, Next next) {
    double best = dist.sqdist(a, first);
    std::size_t bestJ = first;
    std::size_t batch[4];
    double values[4];
    std::size_t j = next(first);
    while (j < limit) {
        std::size_t count = 0;
        while (count < 4 && j < limit) {
            batch[count++] = j;
            j = next(j);
        }
        // The last one to three candidates go singly: with first = 0 and limit 7, ids 1 to 4 form
        // a batch, then 5 and 6 are measured one by one.
        if (count == 4) {
            dist.sqdist4(a, batch, values);
        } else {
            for (std::size_t c = 0; c < count; ++c) values[c] = dist.sqdist(a, batch[c]);
        }
        for (std::size_t c = 0; c < count; ++c)
            if (values[c] < best) {
                best = values[c];
                bestJ = batch[c];
            }
    }
    return {best, bestJ};
}

struct MergeRecord {
    std::int32_t a;
    std::int32_t b;
    double distance;
};

// Returns the rows in a buffer of its own, so the caller's output stays
// untouched until the whole run has succeeded.
std::vector<double> run(const double* points, std::size_t n, std::size_t d) {
    // Needs n >= 2. For points 0, 1 and 5 on a line, nodes 1 and 2 start with squared distances 1
    // (to node 0) and 16 (to node 1). Nodes 0 and 1 merge into node 3 at 0.5, which is 20.25 from
    // node 2, so the rows are (0, 1, 1, 2) and (2, 3, 4.5, 3).
    CentroidDissimilarity dist(points, n, d);
    const std::size_t nodes = 2 * n - 1;
    Buffer<std::int32_t> nnIndex(2 * n - 2, false);
    Buffer<double> nnDist(2 * n - 2, false);
    Buffer<std::int32_t> succ(2 * n, false);
    Buffer<std::int32_t> pred(2 * n, false);
    Buffer<MergeRecord> records(n - 1, false);

    // Active list over 0..2n-2 in increasing order; successor 0 marks removal.
    for (std::size_t i = 0; i < nodes; ++i) {
        succ[i] = static_cast<std::int32_t>(i + 1);
        pred[i + 1] = static_cast<std::int32_t>(i);
    }
    // Lowest active id. It has no lower neighbour, so it stays out of the heap, which holds the
    // other active nodes.
    std::int32_t start = 0;
    auto removed = [&](std::int32_t x) { return succ[x] == 0; };
    auto unlink = [&](std::int32_t x) {
        // A node that became start keeps a stale pred naming a removed node; writing succ[pred[x]]
        // for it would make that node look active again.
        if (x == start) {
            start = succ[x];
        } else {
            succ[pred[x]] = succ[x];
            pred[succ[x]] = pred[x];
        }
        succ[x] = 0;
    };

    for (std::size_t i = 1; i < n; ++i) {
        // Starting from +inf with a strictly-smaller rule picks j = 0 first, as starting from j = 0 does.
        const auto [best, bestJ] = nearest(dist, i, 0, i, [](std::size_t j) { return j + 1; });
        nnDist[i] = best;
        nnIndex[i] = static_cast<std::int32_t>(bestJ);
    }

    binary_min_heap heap(n - 1, 2 * n - 2, nnDist.get());

    for (std::size_t mm = n; mm <= 2 * n - 2; ++mm) {
        const auto m = static_cast<std::int32_t>(mm);
        std::int32_t a = heap.top();
        auto following = [&](std::size_t j) { return static_cast<std::size_t>(succ[j]); };
        // Merged nodes get higher ids than a, so its candidates can only disappear and a stale
        // distance is a lower bound on the true one. Searching again never lowers the key, so
        // sifting down is enough, and a top whose neighbour is still active is the overall
        // minimum.
        while (removed(nnIndex[a])) {
            const auto [best, bestJ] = nearest(dist, static_cast<std::size_t>(a), static_cast<std::size_t>(start),
                                               static_cast<std::size_t>(a), following);
            nnIndex[a] = static_cast<std::int32_t>(bestJ);
            nnDist[a] = best;
            heap.siftDownNode(a);
            a = heap.top();
        }
        const std::int32_t b = nnIndex[a];
        unlink(a);
        unlink(b);
        records[mm - n] = {a, b, nnDist[a]};
        // After the last merge no other node is left to search, and its id would lie past the end
        // of nnIndex.
        if (mm < 2 * n - 2) {
            dist.merge(static_cast<std::size_t>(a), static_cast<std::size_t>(b), mm);
            const auto [best, bestJ] = nearest(dist, mm, static_cast<std::size_t>(start), mm, following);
            nnIndex[m] = static_cast<std::int32_t>(bestJ);
            nnDist[m] = best;
            // If b was the start it was not in the heap; the new start, now without a lower
            // neighbour, leaves instead. With the points 0, 1 and 5, b = 0 and start becomes 2, so
            // node 2 goes.
            heap.remove(b < start ? start : b);
            heap.replace(a, m, best);
        }
    }

    std::vector<double> out(4 * (n - 1));
    for (std::size_t s = 0; s + 1 < n; ++s) {
        const MergeRecord& r = records[s];
        const std::int32_t lo = r.a < r.b ? r.a : r.b;
        const std::int32_t hi = r.a < r.b ? r.b : r.a;
        // A merged id takes its count from its own row, which is an earlier one, so the rows must
        // be filled in order.
        auto size = [&](std::int32_t id) {
            return static_cast<std::size_t>(id) < n ? 1.0 : out[(static_cast<std::size_t>(id) - n) * 4 + 3];
        };
        out[s * 4 + 0] = lo;
        out[s * 4 + 1] = hi;
        out[s * 4 + 2] = std::sqrt(r.distance);
        out[s * 4 + 3] = size(lo) + size(hi);
    }
    return out;
}

}  // namespace

extern "C" int32_t fastcluster_compute_centroid_linkage(const double* points, uint64_t n, uint64_t d, double* out,
                                                        uint64_t outCapacity) noexcept {
    if (points == nullptr || out == nullptr) return 1;
    if (n == 0) return 0;
    if (d == 0) return 1;
    constexpr uint64_t limit = uint64_t{1} << 31;
    if (n >= limit || d >= limit) return 2;
    // n is at least 1 and below 2^31 here, so 4 * n - 4 can neither wrap below zero nor overflow;
    // n = 1 needs no capacity.
    if (outCapacity < 4 * n - 4) return 3;
    if (n == 1) return 0;
    try {
        // Results go to a scratch copy first so `out` stays untouched on failure.
        const std::vector<double> rows = run(points, static_cast<std::size_t>(n), static_cast<std::size_t>(d));
        for (std::size_t i = 0; i < rows.size(); ++i) out[i] = rows[i];
        return 0;
    } catch (const std::bad_alloc&) {
        return 4;
    } catch (const nan_error&) {
        return 5;
    } catch (const std::exception&) {
        return 5;
    } catch (...) {
        return 255;
    }
}
