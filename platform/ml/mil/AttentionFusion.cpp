/*
 * Rewrites a function's step list so that attention kernels absorb the transposes next to them.
 * For each attention step a copy of its kernel is redirected to read the transposes' inputs, with
 * their perms recorded on the operands, and may also take over the outputs of a transpose that
 * follows. Absorbed steps are only marked during the loop and are dropped together at the end, so
 * the step numbers in the origins and uses stay valid meanwhile.
 */
#include "platform/ml/mil/AttentionFusion.hpp"

#include <algorithm>
#include <memory>

#include "platform/ml/ops/AttentionKernel.hpp"
#include "platform/ml/ops/TransposeKernel.hpp"

namespace ml::mil {

std::vector<int> fuseAttentionTransposes(FunctionPlan& plan, BodyUses& uses) {
    auto& steps = plan.body.steps;
    if (steps.size() < 2 || uses.inputs.size() != steps.size()) return {};
    const auto slots = static_cast<std::size_t>(plan.slotCount);
    const SlotOrigins origins = slotOrigins(plan);
    std::vector<int> mergedInto(steps.size(), -1);
    // A value of fp32 that only one operation reads and the function does not return.
    const auto privateFloat = [&](int v) {
        return readOnce(plan, uses, origins, v) && plan.slotTypes[static_cast<std::size_t>(v)].dtype == DType::fp32;
    };
    // A transpose not yet taken over, of rank 3 or more, keeping the last axis last.
    const auto transposeAt = [&](std::size_t step) -> const ops::TransposeKernel* {
        const auto* t = dynamic_cast<const ops::TransposeKernel*>(steps[step].kernel);
        // A transpose between two attentions can qualify both as the first one's result and as the
        // second one's operand; the mergedInto test lets only the first claim it.
        if (!t || mergedInto[step] >= 0 || steps[step].outputs.size() != 1) return nullptr;
        const auto rank = static_cast<std::int64_t>(t->perm.size());
        // Negative axes count from the end: perm [1, 0, -1] has rank 3, so its last entry becomes
        // 2 and passes as rank - 1.
        const std::int64_t last = t->perm.empty() ? -1 : (t->perm.back() < 0 ? t->perm.back() + rank : t->perm.back());
        if (rank < 3 || last != rank - 1) return nullptr;
        const auto x = static_cast<std::size_t>(t->x);
        if (t->x < 0 || x >= slots || plan.slotTypes[x].dtype != DType::fp32) return nullptr;
        return t;
    };
    bool any = false;
    for (std::size_t a = 0; a < steps.size(); ++a) {
        const auto* attention = dynamic_cast<const ops::AttentionKernel*>(steps[a].kernel);
        if (!attention || steps[a].outputs.size() != 1) continue;
        auto fused = std::make_unique<ops::AttentionKernel>(*attention);
        bool changed = false;
        for (ops::AttentionKernel::Operand* o : {&fused->query, &fused->key, &fused->value}) {
            // An operand that already has a perm is left alone, as two perms are not composed
            // here.
            if (!o->perm.empty() || !privateFloat(o->slot)) continue;
            const int p = origins.producer[static_cast<std::size_t>(o->slot)];
            const auto* t = p >= 0 ? transposeAt(static_cast<std::size_t>(p)) : nullptr;
            if (!t) continue;
            // The transpose's result is never made; what it read lives until here.
            mergeSteps(uses, mergedInto, {p}, a, {o->slot});
            // Changed only after mergeSteps, which is given the old slot.
            o->slot = t->x;
            o->perm = t->perm;
            changed = true;
        }
        const int y = steps[a].outputs[0];
        if (privateFloat(y)) {
            // Finds the first later step that reads y. As privateFloat allows a single reader, no
            // other step can still need the untransposed result.
            std::size_t k = a + 1;
            while (k < steps.size() && std::find(uses.inputs[k].begin(), uses.inputs[k].end(), y) == uses.inputs[k].end()) ++k;
            const auto* t = k < steps.size() ? transposeAt(k) : nullptr;
            if (t && t->x == y) {
                // The attention writes the transpose's result itself.
                fused->resultPerm = t->perm;
                // Later steps keep reading the slot they read before; only the step that writes it
                // changes.
                steps[a].outputs = steps[k].outputs;
                steps[a].outputTypes = steps[k].outputTypes;
                steps[a].modelOutput = steps[k].modelOutput;
                mergeSteps(uses, mergedInto, {static_cast<int>(k)}, a, {y});
                changed = true;
            }
        }
        if (!changed) continue;
        // The plan owns the kernel and the step holds a plain pointer, so the copy is stored
        // before the step refers to it.
        plan.kernels.push_back(std::move(fused));
        steps[a].kernel = plan.kernels.back().get();
        any = true;
    }
    if (!any) return {};
    return dropMergedSteps(steps, uses.lastUse, std::move(mergedInto));
}

}  // namespace ml::mil
