/*
 * Collapses a split, a sigmoid and a mul into one kernel that reads the split's input. Each mul is
 * a starting point, and the pass walks back through the producers of its operands to find the
 * sigmoid and then the split. A match puts the new kernel in the mul's place and marks the other
 * two steps in mergedInto. Steps are removed only after the loop, since the producer table and
 * uses.inputs are indexed by the old step numbers.
 */
#include "platform/ml/mil/GateFusion.hpp"

#include <algorithm>

#include "platform/ml/ops/SplitHalves.hpp"

namespace ml::mil {

std::vector<int> fuseGatedUnits(FunctionPlan& plan, BodyUses& uses) {
    auto& steps = plan.body.steps;
    if (steps.size() < 3 || uses.inputs.size() != steps.size()) return {};
    const SlotOrigins origins = slotOrigins(plan);
    // Read once, by an op, not returned, made by a body step; fp32 of a fixed shape.
    const auto privateValue = [&](int slot) {
        // privateResult would not do here: it demands a producer with one output, and the split
        // has two.
        if (!readOnce(plan, uses, origins, slot) || origins.producer[static_cast<std::size_t>(slot)] < 0) return false;
        const ValueType& t = plan.slotTypes[static_cast<std::size_t>(slot)];
        return t.isTensor() && t.isStatic() && t.dtype == DType::fp32;
    };
    const auto dimsOf = [&](int slot) { return plan.slotTypes[static_cast<std::size_t>(slot)].dims; };
    std::vector<int> mergedInto(steps.size(), -1);
    bool any = false;
    for (std::size_t j = 0; j < steps.size(); ++j) {
        const auto& in = uses.inputs[j];
        if (steps[j].opType != "mul" || in.size() != 2 || steps[j].outputs.size() != 1) continue;
        const int y = steps[j].outputs[0];
        const ValueType& yt = plan.slotTypes[static_cast<std::size_t>(y)];
        if (!yt.isTensor() || !yt.isStatic() || yt.dtype != DType::fp32) continue;
        // The gate may be either operand of the mul, so both orders are tried.
        for (int side = 0; side < 2; ++side) {
            const int first = in[static_cast<std::size_t>(side)], gate = in[static_cast<std::size_t>(1 - side)];
            if (!privateValue(first) || !privateValue(gate)) continue;
            const auto g = static_cast<std::size_t>(origins.producer[static_cast<std::size_t>(gate)]);
            const auto& gin = uses.inputs[g];
            if (steps[g].opType != "sigmoid" || mergedInto[g] >= 0 || steps[g].outputs.size() != 1 || gin.size() != 1 ||
                !privateValue(gin[0]))
                continue;
            const int second = gin[0];
            const auto s = static_cast<std::size_t>(origins.producer[static_cast<std::size_t>(second)]);
            const auto* split = dynamic_cast<const ops::SplitHalves*>(steps[s].kernel);
            // Output 0 must be the plain half and output 1 the one fed to the sigmoid; the reverse
            // wiring is left unfused.
            if (!split || mergedInto[s] >= 0 || s != static_cast<std::size_t>(origins.producer[static_cast<std::size_t>(first)]) ||
                steps[s].outputs.size() != 2 || steps[s].outputs[0] != first || steps[s].outputs[1] != second)
                continue;
            // Equal dims rule out a mul that broadcasts.
            if (dimsOf(first) != dimsOf(second) || dimsOf(gate) != dimsOf(first) || yt.dims != dimsOf(first)) continue;
            plan.kernels.push_back(ops::makeGatedHalves(*split));
            steps[j].kernel = plan.kernels.back().get();
            // The split's input now lives until the fused step; the halves and the gate are never made.
            mergeSteps(uses, mergedInto, {static_cast<int>(s), static_cast<int>(g)}, j, {first, second, gate});
            any = true;
            break;
        }
    }
    if (!any) return {};
    return dropMergedSteps(steps, uses.lastUse, std::move(mergedInto));
}

}  // namespace ml::mil
