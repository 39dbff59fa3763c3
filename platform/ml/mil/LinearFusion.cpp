/*
 * Folds a float linear and the steps that finish its result into one kernel, in two passes over
 * the body. The first pass takes a linear followed by SiLU, the second a linear, perhaps scaled,
 * followed by an add. Both look backwards from the last step of the pattern and put the fused
 * kernel there, so that step's output slot and its readers stay as they were. Absorbed steps are
 * only marked in a shared table while the passes run, which keeps step indices and producers
 * valid; they are dropped together at the end.
 */
#include "platform/ml/mil/LinearFusion.hpp"

#include <algorithm>

#include "platform/ml/ops/LinearKernel.hpp"

namespace ml::mil {

std::vector<int> fuseLinearActivations(FunctionPlan& plan, BodyUses& uses) {
    auto& steps = plan.body.steps;
    if (steps.size() < 2 || uses.inputs.size() != steps.size()) return {};
    const SlotOrigins origins = slotOrigins(plan);
    const std::vector<int>& producer = origins.producer;
    std::vector<int> mergedInto(steps.size(), -1);
    const auto privateValue = [&](int slot) { return privateResult(plan, uses, origins, slot); };
    // The float linear that makes `slot` and is still its own step, or null.
    const auto linearOf = [&](int slot) -> const ops::LinearKernel* {
        // The producer is indexed without a check, so ask only about slots that have passed
        // privateValue, as both passes do.
        const auto p = static_cast<std::size_t>(producer[static_cast<std::size_t>(slot)]);
        const auto* linear = dynamic_cast<const ops::LinearKernel*>(steps[p].kernel);
        return linear && linear->isFloat && mergedInto[p] < 0 ? linear : nullptr;
    };
    const auto fp32 = [&](int slot) { return plan.slotTypes[static_cast<std::size_t>(slot)].dtype == DType::fp32; };
    const auto merge = [&](std::initializer_list<int> merged, std::size_t at, std::initializer_list<int> gone) {
        mergeSteps(uses, mergedInto, merged, at, gone);
    };
    bool any = false;
    for (std::size_t j = 0; j < steps.size(); ++j) {
        const auto& in = uses.inputs[j];
        if (steps[j].opType != "silu" || in.size() != 1 || steps[j].outputs.size() != 1 || !privateValue(in[0])) continue;
        const ops::LinearKernel* linear = linearOf(in[0]);
        if (!linear || !fp32(in[0]) || !fp32(steps[j].outputs[0])) continue;
        // An epilogue lists SiLU, the residual's slot (-1 for none), whether to scale, and the
        // scale.
        plan.kernels.push_back(ops::makeFusedLinear(*linear, {true, -1, false, 1.0f}));
        // The plan owns the kernel; the step only points to it.
        steps[j].kernel = plan.kernels.back().get();
        merge({producer[static_cast<std::size_t>(in[0])]}, j, {in[0]});
        any = true;
    }
    // linear -> (mul by a constant scalar) -> add of a value of the same fixed shape.
    const auto sameFixedShape = [&](int a, int b) {
        // Equal dims rule out broadcasting: adding {8} to {2, 8} is left as a separate step.
        const ValueType &ta = plan.slotTypes[static_cast<std::size_t>(a)], &tb = plan.slotTypes[static_cast<std::size_t>(b)];
        return ta.isTensor() && tb.isTensor() && ta.isStatic() && tb.isStatic() && ta.dtype == DType::fp32 &&
               tb.dtype == DType::fp32 && ta.dims == tb.dims;
    };
    for (std::size_t j = 0; j < steps.size(); ++j) {
        const auto& in = uses.inputs[j];
        if (steps[j].opType != "add" || mergedInto[j] >= 0 || in.size() != 2 || steps[j].outputs.size() != 1 || in[0] == in[1]) continue;
        const int sum = steps[j].outputs[0];
        // The linear may stand on either side of the add. If both sides qualify, the first is
        // absorbed and the other's result becomes the residual, which is already made when step j
        // runs.
        for (int side = 0; side < 2; ++side) {
            const int term = in[static_cast<std::size_t>(side)], residual = in[static_cast<std::size_t>(1 - side)];
            if (!privateValue(term) || !sameFixedShape(term, residual) || !sameFixedShape(term, sum)) continue;
            const int termStep = producer[static_cast<std::size_t>(term)];
            if (mergedInto[static_cast<std::size_t>(termStep)] >= 0) continue;
            ops::LinearEpilogue e{false, residual, false, 1.0f};
            int mulStep = -1, product = term;
            if (const auto* mul = dynamic_cast<const ops::ScaleKernel*>(steps[static_cast<std::size_t>(termStep)].kernel)) {
                // With a mul in between, two values disappear, so the linear's own result must
                // also have no other reader.
                if (!privateValue(mul->x) || !sameFixedShape(mul->x, term)) continue;
                mulStep = termStep;
                product = mul->x;
                e.scaled = true;
                e.scale = mul->scale;
            }
            const ops::LinearKernel* linear = linearOf(product);
            if (!linear) continue;
            plan.kernels.push_back(ops::makeFusedLinear(*linear, e));
            steps[j].kernel = plan.kernels.back().get();
            const int linearStep = producer[static_cast<std::size_t>(product)];
            // For linear -> p, mul by 0.5 -> t, add(t, r), the linear and the mul merge into the
            // add, p and t vanish, and the epilogue has scale 0.5 and residual r.
            if (mulStep >= 0) merge({linearStep, mulStep}, j, {product, term});
            else merge({linearStep}, j, {term});
            any = true;
            // The add is now a fused step, so its other side must not be tried as well.
            break;
        }
    }
    if (!any) return {};
    return dropMergedSteps(steps, uses.lastUse, std::move(mergedInto));
}

}  // namespace ml::mil
