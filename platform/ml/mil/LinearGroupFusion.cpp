#include "platform/ml/mil/LinearGroupFusion.hpp"

#include <algorithm>
#include <map>
#include <tuple>

#include "platform/ml/ops/LinearKernel.hpp"
#include "platform/ml/ops/StoredWeight.hpp"

namespace ml::mil {

std::vector<int> fuseSiblingLinears(FunctionPlan& plan, BodyUses& uses) {
    auto& steps = plan.body.steps;
    if (steps.size() < 2 || uses.inputs.size() != steps.size()) return {};
    std::vector<const ops::Tensor*> constant(static_cast<std::size_t>(plan.slotCount), nullptr);
    for (const auto& [slot, t] : plan.constantSlots) constant[static_cast<std::size_t>(slot)] = t;
    const auto constantOf = [&](int slot) { return slot >= 0 ? constant[static_cast<std::size_t>(slot)] : nullptr; };
    // Members by input, the weight's codec and its row length, in step order.
    std::map<std::tuple<int, int, std::int64_t>, std::vector<int>> groups;
    // A linear on its own, or with the SiLU after it and nothing else.
    const auto memberOf = [&](const ops::Step& step) -> ops::GroupMember {
        if (step.outputs.size() != 1) return {};
        if (const auto* l = dynamic_cast<const ops::LinearKernel*>(step.kernel); l && step.opType == "linear") return {l, false};
        const auto* f = dynamic_cast<const ops::FusedLinear*>(step.kernel);
        if (f && f->epilogue.silu && f->epilogue.residual < 0 && !f->epilogue.scaled) return {&f->linear, true};
        return {};
    };
    // Rows of x when its declared shape fixes them: at the row kernels' limit
    // or more the members would run one by one anyway, and grouping only
    // makes later members' results earlier, held longer.
    const auto manyRows = [&](int slot) {
        const auto& t = plan.slotTypes[static_cast<std::size_t>(slot)];
        if (!t.isTensor() || t.variadicRank || t.dims.empty()) return false;
        std::int64_t rows = 1;
        for (std::size_t d = 0; d + 1 < t.dims.size(); ++d) {
            if (t.dims[d] < 0) return false;
            rows = std::min<std::int64_t>(rows, 1 << 20) * std::min<std::int64_t>(t.dims[d], 1 << 20);
        }
        return rows >= static_cast<std::int64_t>(ops::kSmallProductRows);
    };
    for (std::size_t j = 0; j < steps.size(); ++j) {
        const ops::LinearKernel* l = memberOf(steps[j]).linear;
        if (!l || !l->isFloat || l->x < 0 || manyRows(l->x)) continue;
        const ops::Tensor* w = constantOf(l->weight);
        // The bias is read where the first member stood: it must not be made later.
        if (!w || !w->stored || w->rank() != 2 || (l->bias >= 0 && !constantOf(l->bias))) continue;
        const ops::StoredWeight& s = *w->stored;
        platform::accel::RowWeights rw;
        std::vector<float> scales, zeros;
        if (!ops::rowWeightsOf(s, static_cast<std::size_t>(w->shape[1]), 0, static_cast<std::size_t>(w->shape[0]), rw, scales, zeros))
            continue;
        groups[{l->x, static_cast<int>(rw.codec), w->shape[1]}].push_back(static_cast<int>(j));
    }
    std::vector<int> mergedInto(steps.size(), -1);
    bool any = false;
    for (const auto& [key, members] : groups)
        for (std::size_t g = 0; g + 1 < members.size(); g += ops::kLinearGroupMax) {
            const std::size_t end = std::min(members.size(), g + ops::kLinearGroupMax);
            if (end - g < 2) break;
            const auto at = static_cast<std::size_t>(members[g]);
            ops::Step& step = steps[at];
            std::vector<ops::GroupMember> kernels{memberOf(step)};
            for (std::size_t k = g + 1; k < end; ++k) {
                const ops::Step& other = steps[static_cast<std::size_t>(members[k])];
                kernels.push_back(memberOf(other));
                step.outputs.push_back(other.outputs[0]);
                step.outputTypes.push_back(other.outputTypes[0]);
                step.modelOutput.push_back(-1);
                mergeSteps(uses, mergedInto, {members[k]}, at, {});
            }
            plan.kernels.push_back(ops::makeLinearGroup(std::move(kernels)));
            step.kernel = plan.kernels.back().get();
            step.opType = "linear";
            any = true;
        }
    if (!any) return {};
    return dropMergedSteps(steps, uses.lastUse, std::move(mergedInto));
}

}  // namespace ml::mil
