#include "platform/ml/mil/LinearFusion.hpp"

#include <algorithm>

#include "platform/ml/ops/LinearKernel.hpp"

namespace ml::mil {

std::vector<int> fuseLinearActivations(FunctionPlan& plan, BodyUses& uses) {
    auto& steps = plan.body.steps;
    if (steps.size() < 2 || uses.inputs.size() != steps.size()) return {};
    const auto slots = static_cast<std::size_t>(plan.slotCount);
    const SlotOrigins origins = slotOrigins(plan);
    const std::vector<char>& isOutput = origins.isOutput;
    const std::vector<int>& producer = origins.producer;
    std::vector<int> mergedInto(steps.size(), -1);
    bool any = false;
    for (std::size_t j = 0; j < steps.size(); ++j) {
        const auto& in = uses.inputs[j];
        if (steps[j].opType != "silu" || in.size() != 1 || steps[j].outputs.size() != 1) continue;
        const int h = in[0];
        const auto u = static_cast<std::size_t>(h);
        if (h < 0 || u >= slots || isOutput[u] || uses.readers[u] != 1 || producer[u] < 0) continue;
        const auto p = static_cast<std::size_t>(producer[u]);
        const auto* linear = dynamic_cast<const ops::LinearKernel*>(steps[p].kernel);
        if (!linear || !linear->isFloat || mergedInto[p] >= 0 || steps[p].outputs.size() != 1) continue;
        if (plan.slotTypes[u].dtype != DType::fp32 || plan.slotTypes[static_cast<std::size_t>(steps[j].outputs[0])].dtype != DType::fp32)
            continue;
        plan.kernels.push_back(ops::makeLinearSilu(*linear));
        steps[j].kernel = plan.kernels.back().get();
        // What the linear read now lives until the fused step; its result is never made.
        for (int s : uses.inputs[p]) {
            int& last = uses.lastUse[static_cast<std::size_t>(s)];
            last = std::max(last, static_cast<int>(j));
        }
        uses.lastUse[u] = -1;
        mergedInto[p] = static_cast<int>(j);
        any = true;
    }
    if (!any) return {};
    return dropMergedSteps(steps, uses.lastUse, std::move(mergedInto));
}

}  // namespace ml::mil
