/*
 * Lets an attention kernel read its key and value heads from before they were repeated. For each
 * attention step, match walks back from the key or value slot through the layout steps that make
 * it, either one tile or an axis insertion, a tile and a reshape, and describes the repeat as an
 * Expansion. A copy of the kernel takes over the Expansion's source, and the layout steps are
 * marked as merged into the attention step. They are dropped at the end, as the loop relies on the
 * old step numbers.
 */
#include "platform/ml/mil/GroupedAttentionFusion.hpp"

#include <memory>
#include <optional>

#include "platform/ml/ops/AttentionKernel.hpp"
#include "platform/ml/ops/LayoutKernel.hpp"

namespace ml::mil {

namespace {

using Dims = std::vector<std::int64_t>;
using ops::LayoutKernel;

// a * b, or -1 (no dim) when either is negative or the product overflows:
// a model's declared dims may be as large as it likes.
std::int64_t productOf(std::int64_t a, std::int64_t b) {
    std::int64_t n = 0;
    return a < 0 || b < 0 || __builtin_mul_overflow(a, b, &n) ? -1 : n;
}

std::int64_t countOf(const Dims& d) {
    std::int64_t n = 1;
    for (auto v : d) n = productOf(n, v);
    return n;
}

// What reshape(x, shape) makes of an x of fixed dims `in`; empty when it
// fails or needs more than a plain shape (a 0 entry copies a dim).
Dims reshaped(const Dims& in, const std::vector<std::int64_t>& shape) {
    constexpr std::int64_t kLarge = std::int64_t{1} << 40;
    Dims out;
    int infer = -1;
    std::int64_t known = 1;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        const std::int64_t v = shape[i];
        if (v == -1 && infer < 0) {
            infer = static_cast<int>(i);
            out.push_back(-1);
            continue;
        }
        // Testing against kLarge / v before multiplying keeps known at or below 2^40, so the
        // product cannot overflow. A second -1 also ends here.
        if (v <= 0 || v > kLarge || known > kLarge / v) return {};
        known *= v;
        out.push_back(v);
    }
    const std::int64_t count = countOf(in);
    if (count < 0) return {};
    if (infer >= 0) {
        if (known == 0 || count % known != 0) return {};
        // With in {1, 4, 2, 16, 8} and shape {1, 8, -1, 8}, count is 1024 and known 64, so the
        // open dim becomes 16.
        out[static_cast<std::size_t>(infer)] = count / known;
    } else if (known != count) {
        return {};
    }
    return out;
}

Dims withUnitAt(Dims d, std::size_t p) {
    d.insert(d.begin() + static_cast<std::ptrdiff_t>(p), 1);
    return d;
}

// Joins axis i with the next one, so i + 1 must exist: {1, 4, 2, 16, 8} at 1 gives {1, 8, 16, 8}.
// A product that overflows becomes -1 and equals no dim that reshaped returns.
Dims mergedAt(Dims d, std::size_t i) {
    d[i] = productOf(d[i], d[i + 1]);
    d.erase(d.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    return d;
}

// The one axis tiled, by a factor above 1; nullopt when reps tile none or several.
std::optional<std::size_t> tiledAxis(const std::vector<std::int64_t>& reps) {
    std::optional<std::size_t> axis;
    for (std::size_t i = 0; i < reps.size(); ++i) {
        if (reps[i] == 1) continue;
        if (reps[i] < 1 || axis) return std::nullopt;
        axis = i;
    }
    return axis;
}

// A repeat found by match: the slot to read instead, the steps that become needless and the slots
// they made. With heads a, b and two groups, interleaved stands for a a b b, and its absence for a
// b a b.
struct Expansion {
    int source = -1;
    std::vector<int> steps, gone;
    int axis = -1;
    std::int64_t groups = 1;
    bool interleaved = true;
    Dims dims;  // of the source
};

}  // namespace

std::vector<int> fuseGroupedKeyValues(FunctionPlan& plan, BodyUses& uses) {
    auto& steps = plan.body.steps;
    if (steps.size() < 2 || uses.inputs.size() != steps.size()) return {};
    const SlotOrigins origins = slotOrigins(plan);
    std::vector<int> mergedInto(steps.size(), -1);
    // The pointer leads into plan.slotTypes, which this pass leaves unchanged, so it stays valid
    // throughout.
    const auto fixedFloat = [&](int slot) -> const Dims* {
        if (slot < 0 || slot >= plan.slotCount) return nullptr;
        const ValueType& t = plan.slotTypes[static_cast<std::size_t>(slot)];
        if (!t.isTensor() || !t.isStatic() || ops::storageOf(t.dtype) != ops::Storage::f32) return nullptr;
        return &t.dims;
    };
    // The layout step that makes `slot`, when only its reader sees it.
    const auto layoutMaking = [&](int slot) -> std::pair<int, const LayoutKernel*> {
        if (!fixedFloat(slot) || !privateResult(plan, uses, origins, slot)) return {-1, nullptr};
        const int p = origins.producer[static_cast<std::size_t>(slot)];
        if (mergedInto[static_cast<std::size_t>(p)] >= 0) return {-1, nullptr};
        return {p, dynamic_cast<const LayoutKernel*>(steps[static_cast<std::size_t>(p)].kernel)};
    };
    const auto match = [&](int v) -> std::optional<Expansion> {
        const auto [lastStep, last] = layoutMaking(v);
        if (!last) return std::nullopt;
        const Dims& result = *fixedFloat(v);
        const auto n = result.size();
        Expansion e;
        if (last->kind == LayoutKernel::Kind::tile) {
            // The head axis tiled in place: the heads repeat as a block.
            const Dims* x = fixedFloat(last->x);
            // At least two axes must follow the tiled one: with n = 4, axis 1 passes and axis 2
            // does not.
            const auto t = tiledAxis(last->values);
            if (!x || x->size() != n || last->values.size() != n || !t || *t + 2 >= n) return std::nullopt;
            Dims want = *x;
            want[*t] = productOf(want[*t], last->values[*t]);
            if (want != result) return std::nullopt;
            // With a single head the block and interleaved orders are the same, and it counts as
            // interleaved.
            e = {last->x, {lastStep}, {v}, static_cast<int>(*t), last->values[*t], (*x)[*t] == 1, *x};
            return e;
        }
        if (last->kind != LayoutKernel::Kind::reshape) return std::nullopt;
        const int tiled = last->x;
        const auto [tileStep, tile] = layoutMaking(tiled);
        if (!tile || tile->kind != LayoutKernel::Kind::tile) return std::nullopt;
        const int unit = tile->x;
        const auto [firstStep, first] = layoutMaking(unit);
        if (!first || first->kind == LayoutKernel::Kind::tile) return std::nullopt;
        const Dims* x = fixedFloat(first->x);
        const auto p = tiledAxis(tile->values);
        if (!x || x->size() != n || tile->values.size() != n + 1 || !p) return std::nullopt;
        // The first step inserts the unit axis the tile repeats.
        const Dims d1 = withUnitAt(*x, *p);
        if (first->kind == LayoutKernel::Kind::expandDims) {
            const auto axis = first->values.size() == 1 ? ops::normalizeAxis(first->values[0], static_cast<int>(n + 1)) : std::nullopt;
            if (!axis || static_cast<std::size_t>(*axis) != *p) return std::nullopt;
        } else if (reshaped(*x, first->values) != d1) {
            return std::nullopt;
        }
        Dims d2 = d1;
        d2[*p] = tile->values[*p];
        if (*fixedFloat(unit) != d1 || *fixedFloat(tiled) != d2) return std::nullopt;
        const Dims d3 = reshaped(d2, last->values);
        if (d3 != result) return std::nullopt;
        // Joined with the heads before it (each head G times) or after it (the heads G times over).
        int axis = -1;
        // For x {1, 4, 16, 8} and a factor of 2: p = 2 gives d2 {1, 4, 2, 16, 8}, which joins at 1
        // to {1, 8, 16, 8}, each head doubled in place. p = 1 gives d2 {1, 2, 4, 16, 8}, where
        // joining at 0 fails and joining at 1 fits, the four heads repeated as a block. The axis
        // is 1 both times, counted in x.
        bool interleaved = true;
        if (*p >= 1 && mergedAt(d2, *p - 1) == d3) {
            axis = static_cast<int>(*p) - 1;
        } else if (*p + 1 < d2.size() && mergedAt(d2, *p) == d3) {
            axis = static_cast<int>(*p);
            interleaved = (*x)[*p] == 1;
        }
        if (axis < 0 || static_cast<std::size_t>(axis) + 2 >= n) return std::nullopt;
        e = {first->x, {firstStep, tileStep, lastStep}, {unit, tiled, v}, axis, tile->values[*p], interleaved, *x};
        return e;
    };
    bool any = false;
    for (std::size_t a = 0; a < steps.size(); ++a) {
        const auto* attention = dynamic_cast<const ops::AttentionKernel*>(steps[a].kernel);
        if (!attention || mergedInto[a] >= 0) continue;
        // The change is made on a copy, as the key and value are tried independently and the copy
        // is dropped when neither matches.
        auto fused = std::make_unique<ops::AttentionKernel>(*attention);
        bool changed = false;
        for (ops::AttentionKernel::Operand* o : {&fused->key, &fused->value}) {
            if (!o->perm.empty() || o->groups != 1) continue;
            const auto e = match(o->slot);
            if (!e) continue;
            // The repeated heads are never made; the source lives until here.
            for (const int s : e->steps) mergeSteps(uses, mergedInto, {s}, a, {});
            // This must follow mergeSteps, which raises the last use of what the merged steps
            // read, and that includes the slots between them.
            for (const int g : e->gone) uses.lastUse[static_cast<std::size_t>(g)] = -1;
            o->slot = e->source;
            o->headAxis = e->axis;
            o->groups = e->groups;
            o->interleaved = e->interleaved;
            o->source = e->dims;
            changed = true;
        }
        if (!changed) continue;
        plan.kernels.push_back(std::move(fused));
        steps[a].kernel = plan.kernels.back().get();
        any = true;
    }
    if (!any) return {};
    return dropMergedSteps(steps, uses.lastUse, std::move(mergedInto));
}

}  // namespace ml::mil
