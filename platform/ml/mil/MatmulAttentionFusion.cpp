/*
 * Recognizes attention spelled out as separate steps, softmax(q * k^T, maybe masked) * v, and
 * replaces it with one attention kernel. The search starts at the second matmul and goes back
 * through softmax, an optional select or add that applies a mask, and the first matmul. Each
 * intermediate result must be a fixed-shape fp32 value without another reader, because it is no
 * longer made after fusion. The fused kernel takes the last step's place and output slot. Absorbed
 * steps stay in the list, marked, until the search ends, so step indices and producers remain
 * valid throughout.
 */
#include "platform/ml/mil/MatmulAttentionFusion.hpp"

#include <algorithm>
#include <memory>

#include "platform/ml/ops/AttentionKernel.hpp"
#include "platform/ml/ops/AttentionPartKernel.hpp"

namespace ml::mil {

namespace {
using ops::AttentionPartKernel;
}  // namespace

std::vector<int> fuseMatmulAttention(FunctionPlan& plan, BodyUses& uses) {
    auto& steps = plan.body.steps;
    if (steps.size() < 3 || uses.inputs.size() != steps.size()) return {};
    const SlotOrigins origins = slotOrigins(plan);
    std::vector<int> mergedInto(steps.size(), -1);
    const auto typeOf = [&](int slot) -> const ValueType& { return plan.slotTypes[static_cast<std::size_t>(slot)]; };
    const auto fixedFloat = [&](int slot) {
        if (slot < 0 || slot >= plan.slotCount) return false;
        const ValueType& t = typeOf(slot);
        return t.isTensor() && t.isStatic() && t.dtype == DType::fp32;
    };
    // The part that makes `slot`, when only its reader sees it.
    const auto partMaking = [&](int slot, AttentionPartKernel::Kind kind) -> std::pair<int, const AttentionPartKernel*> {
        // Privacy is tested before the producer is looked up, because the lookups below index by
        // that producer without a check.
        if (!fixedFloat(slot) || !privateResult(plan, uses, origins, slot)) return {-1, nullptr};
        const int p = origins.producer[static_cast<std::size_t>(slot)];
        if (mergedInto[static_cast<std::size_t>(p)] >= 0) return {-1, nullptr};
        const auto* part = dynamic_cast<const AttentionPartKernel*>(steps[static_cast<std::size_t>(p)].kernel);
        return part && part->kind == kind ? std::pair{p, part} : std::pair{-1, nullptr};
    };
    // Gives the value only for a constant of one f32 element with data present; a fill computed at
    // run time leaves the pattern unfused.
    const auto constantScalar = [&](int slot, float& value) {
        for (const auto& [s, t] : plan.constantSlots)
            if (s == slot) {
                if (!t || !t->data || t->count() != 1 || t->storage() != ops::Storage::f32) return false;
                value = t->f()[0];
                return true;
            }
        return false;
    };
    const auto rankOf = [&](int slot) { return typeOf(slot).isTensor() ? typeOf(slot).rank() : -1; };
    bool any = false;
    for (std::size_t j = 0; j < steps.size(); ++j) {
        const auto* second = mergedInto[j] < 0 ? dynamic_cast<const AttentionPartKernel*>(steps[j].kernel) : nullptr;
        // The second matmul must be weights * v as they stand; a transpose on either side would be
        // a different product.
        if (!second || second->kind != AttentionPartKernel::Kind::matmul || second->transposeX || second->transposeY) continue;
        if (steps[j].outputs.size() != 1 || !fixedFloat(steps[j].outputs[0])) continue;
        const auto [softmaxStep, softmax] = partMaking(second->x, AttentionPartKernel::Kind::softmax);
        if (!softmax) continue;
        const int rank = rankOf(second->x);
        // Attention normalizes over the keys, the last axis, which may be written as -1 or, at
        // rank 4, as 3.
        if (softmax->axis != -1 && softmax->axis != rank - 1) continue;
        // From here on, scores names the value still to be traced back. A mask step moves it one
        // step earlier; without a mask it stays the softmax input.
        int scores = softmax->x, maskStep = -1, mask = -1;
        bool boolMask = false;
        float fill = 0;
        if (const auto [s, select] = partMaking(scores, AttentionPartKernel::Kind::select); select) {
            // Scores kept where cond holds, the constant fill elsewhere; cond must not widen them.
            if (!constantScalar(select->y, fill) || !fixedFloat(select->x) || typeOf(select->x).dims != typeOf(scores).dims) continue;
            const ValueType& c = typeOf(select->cond);
            if (!c.isTensor() || ops::storageOf(c.dtype) != ops::Storage::i32 || c.rank() > rank) continue;
            maskStep = s;
            mask = select->cond;
            boolMask = true;
            scores = select->x;
        } else if (const int p = origins.producer[static_cast<std::size_t>(scores)];
                   p >= 0 && steps[static_cast<std::size_t>(p)].opType == "add" && mergedInto[static_cast<std::size_t>(p)] < 0 &&
                   privateResult(plan, uses, origins, scores) && uses.inputs[static_cast<std::size_t>(p)].size() == 2) {
            // scores + mask, the mask a float value that does not widen them.
            const auto& in = uses.inputs[static_cast<std::size_t>(p)];
            const int a = in[0], b = in[1];
            // The add may have its operands in either order. In add(m, p), with p made by the
            // first matmul, a fails the test and b passes, so s = p and m is the mask.
            const auto isScores = [&](int v) { return partMaking(v, AttentionPartKernel::Kind::matmul).second != nullptr; };
            const int s = isScores(a) ? a : isScores(b) ? b : -1;
            const int m = s == a ? b : a;
            // Scores {1, 8, 4, 4} with a mask {1, 1, 4, 4} pass, since the sum keeps the scores'
            // dims. When both operands are one slot, s equals m and the add is not a mask.
            if (s < 0 || s == m || typeOf(s).dims != typeOf(scores).dims || !typeOf(m).isTensor() || typeOf(m).dtype != DType::fp32 ||
                typeOf(m).rank() > rank)
                continue;
            maskStep = p;
            mask = m;
            scores = s;
        }
        const auto [firstStep, first] = partMaking(scores, AttentionPartKernel::Kind::matmul);
        // Only q * k^T is accepted, with the transpose held in the matmul itself.
        if (!first || first->transposeX || !first->transposeY) continue;
        const int q = first->x, k = first->y, v = second->y;
        // Equal ranks are required so that no operand relies on leading dimensions being added by
        // broadcasting.
        if (rank < 3 || rankOf(q) != rank || rankOf(k) != rank || rankOf(v) != rank) continue;
        if (typeOf(q).dtype != DType::fp32 || typeOf(k).dtype != DType::fp32 || typeOf(v).dtype != DType::fp32) continue;
        auto attention = std::make_unique<ops::AttentionKernel>();
        attention->query.slot = q;
        attention->key.slot = k;
        attention->value.slot = v;
        attention->mask = mask;
        attention->boolMask = boolMask;
        if (boolMask) attention->fill = fill;
        // The matched scores are the plain product, so they must not be scaled again: at E = 64,
        // the usual 1 / sqrt(E) would shrink them to an eighth.
        attention->scale = 1.0f;
        plan.kernels.push_back(std::move(attention));
        steps[j].kernel = plan.kernels.back().get();
        // Without a mask, maskStep is -1 and scores equals softmax->x, so mergeSteps is handed a
        // -1 and a repeated slot and has to accept both. The query, key and mask are now read at
        // step j, later than before.
        mergeSteps(uses, mergedInto, {firstStep, maskStep, softmaxStep}, j, {scores, softmax->x, second->x});
        any = true;
    }
    // An empty result tells the caller that the plan is unchanged.
    if (!any) return {};
    return dropMergedSteps(steps, uses.lastUse, std::move(mergedInto));
}

}  // namespace ml::mil
