#include "platform/ml/mil/ConvChainFusion.hpp"

#include <algorithm>

#include "platform/ml/ops/ConvChain.hpp"

namespace ml::mil {

std::vector<int> fuseConvChains(FunctionPlan& plan, BodyUses& uses) {
    auto& steps = plan.body.steps;
    if (steps.size() < 2 || uses.inputs.size() != steps.size()) return {};
    const SlotOrigins origins = slotOrigins(plan);
    const std::vector<int>& producer = origins.producer;
    // A value the chain may swallow: made by one body step, read once, by the next link.
    const auto privateValue = [&](int slot) { return privateResult(plan, uses, origins, slot); };
    const auto convOf = [&](int step) { return dynamic_cast<const ops::ConvKernel*>(steps[static_cast<std::size_t>(step)].kernel); };
    std::vector<int> mergedInto(steps.size(), -1);
    bool any = false;
    for (std::size_t j = 0; j < steps.size(); ++j) {
        const ops::ConvKernel* second = mergedInto[j] < 0 ? convOf(static_cast<int>(j)) : nullptr;
        if (!second || !privateValue(second->x)) continue;
        int firstStep = producer[static_cast<std::size_t>(second->x)], reluStep = -1;
        if (steps[static_cast<std::size_t>(firstStep)].opType == "relu") {
            const auto& r = uses.inputs[static_cast<std::size_t>(firstStep)];
            if (r.size() != 1 || !privateValue(r[0])) continue;
            reluStep = firstStep;
            firstStep = producer[static_cast<std::size_t>(r[0])];
        }
        if (mergedInto[static_cast<std::size_t>(firstStep)] >= 0 || (reluStep >= 0 && mergedInto[static_cast<std::size_t>(reluStep)] >= 0)) continue;
        const ops::ConvKernel* first = convOf(firstStep);
        if (!first || !ops::convChainFits(*first, *second)) continue;
        const int mid = steps[static_cast<std::size_t>(firstStep)].outputs[0];
        ops::ConvChainLinks links{first, reluStep >= 0, second, &plan.slotTypes[static_cast<std::size_t>(mid)], nullptr, nullptr};
        // A 1x1 conv that alone reads the depthwise result joins the chain: the fused step stands in its place.
        std::size_t at = j;
        const int dw = steps[j].outputs.size() == 1 ? steps[j].outputs[0] : -1;
        if (privateValue(dw))
            for (std::size_t k = j + 1; k < steps.size(); ++k) {
                const auto& in = uses.inputs[k];
                if (std::find(in.begin(), in.end(), dw) == in.end()) continue;
                const ops::ConvKernel* third = mergedInto[k] < 0 ? convOf(static_cast<int>(k)) : nullptr;
                if (third && third->x == dw && ops::convChainTakes(*second, *third)) {
                    links.third = third;
                    links.depthwiseResult = &plan.slotTypes[static_cast<std::size_t>(dw)];
                    at = k;
                }
                break;
            }
        plan.kernels.push_back(ops::makeConvChain(links));
        steps[at].kernel = plan.kernels.back().get();
        // The merged convs' inputs now live until the fused step; their results and the relu's are never made.
        mergeSteps(uses, mergedInto, {firstStep, static_cast<int>(j)}, at, {second->x, mid, at != j ? dw : -1});
        if (reluStep >= 0) mergedInto[static_cast<std::size_t>(reluStep)] = static_cast<int>(at);
        any = true;
    }
    // A depthwise conv left out of the chains, and the 1x1 conv that alone reads its result, as one step.
    for (std::size_t j = 0; j < steps.size(); ++j) {
        const ops::ConvKernel* dwConv = mergedInto[j] < 0 ? convOf(static_cast<int>(j)) : nullptr;
        if (!dwConv || !ops::depthwiseFits(*dwConv) || steps[j].outputs.size() != 1 || !privateValue(steps[j].outputs[0])) continue;
        const int dw = steps[j].outputs[0];
        for (std::size_t k = j + 1; k < steps.size(); ++k) {
            const auto& in = uses.inputs[k];
            if (std::find(in.begin(), in.end(), dw) == in.end()) continue;
            const ops::ConvKernel* pw = mergedInto[k] < 0 ? convOf(static_cast<int>(k)) : nullptr;
            if (!pw || pw->x != dw || !ops::convChainTakes(*dwConv, *pw)) break;
            plan.kernels.push_back(ops::makeDepthwisePointwise(*dwConv, *pw, plan.slotTypes[static_cast<std::size_t>(dw)]));
            steps[k].kernel = plan.kernels.back().get();
            mergeSteps(uses, mergedInto, {static_cast<int>(j)}, k, {dw});
            any = true;
            break;
        }
    }
    // A one-dim conv or conv_transpose takes over the leaky relu before it and
    // an add of its result to a value of the same fixed shape after it.
    const auto typeOf = [&](int slot) -> const ValueType& { return plan.slotTypes[static_cast<std::size_t>(slot)]; };
    const auto sameFixedShape = [&](int a, int b) {
        const ValueType &ta = typeOf(a), &tb = typeOf(b);
        return ta.isTensor() && tb.isTensor() && ta.isStatic() && tb.isStatic() && ta.dtype == DType::fp32 &&
               tb.dtype == DType::fp32 && ta.dims == tb.dims;
    };
    std::vector<char> taken(steps.size(), 0);  // an add already taken over by a conv (y = conv_a + conv_b)
    for (std::size_t c = 0; c < steps.size(); ++c) {
        const auto* conv = mergedInto[c] < 0 ? dynamic_cast<const ops::FusableConv*>(steps[c].kernel) : nullptr;
        if (!conv || conv->spatial != 1 || steps[c].outputs.size() != 1) continue;
        ops::ConvFusion f{conv->x, 1.0f, -1, false};
        int actStep = -1, addStep = -1, siluStep = -1;
        if (privateValue(conv->x)) {
            const int p = producer[static_cast<std::size_t>(conv->x)];
            const auto* act = dynamic_cast<const ops::SlopeKernel*>(steps[static_cast<std::size_t>(p)].kernel);
            if (act && mergedInto[static_cast<std::size_t>(p)] < 0) {
                actStep = p;
                f.x = act->x;
                f.slope = act->slope;
            }
        }
        const int y = steps[c].outputs[0];
        if (privateValue(y)) {
            for (std::size_t j = c + 1; j < steps.size() && addStep < 0; ++j) {
                const auto& in = uses.inputs[j];
                if (std::find(in.begin(), in.end(), y) == in.end()) continue;
                // A conv's silu after it (a conformer's depthwise conv), run on each plane as it is made.
                if (steps[j].opType == "silu" && mergedInto[j] < 0 && in.size() == 1 && steps[j].outputs.size() == 1 &&
                    dynamic_cast<const ops::ConvKernel*>(conv) && typeOf(y).dtype == DType::fp32 &&
                    typeOf(steps[j].outputs[0]).dtype == DType::fp32) {
                    siluStep = static_cast<int>(j);
                    f.silu = true;
                    break;
                }
                if (steps[j].opType != "add" || mergedInto[j] >= 0 || taken[j] || in.size() != 2 || steps[j].outputs.size() != 1) break;
                const int other = in[0] == y ? in[1] : in[0];
                if (other != y && sameFixedShape(other, y) && sameFixedShape(steps[j].outputs[0], y)) {
                    addStep = static_cast<int>(j);
                    f.residual = other;
                }
                break;
            }
        }
        if (actStep < 0 && addStep < 0 && siluStep < 0) continue;
        const int at = addStep >= 0 ? addStep : (siluStep >= 0 ? siluStep : static_cast<int>(c));
        plan.kernels.push_back(ops::makeFusedConv(*conv, f));
        steps[static_cast<std::size_t>(at)].kernel = plan.kernels.back().get();
        taken[static_cast<std::size_t>(at)] = 1;
        // What the merged steps read now lives until the fused step; their results are never made.
        mergeSteps(uses, mergedInto, {actStep, static_cast<int>(c)}, static_cast<std::size_t>(at),
                   {actStep >= 0 ? conv->x : -1, addStep >= 0 || siluStep >= 0 ? y : -1});
        any = true;
    }
    if (!any) return {};
    return dropMergedSteps(steps, uses.lastUse, std::move(mergedInto));
}

SlotOrigins slotOrigins(const FunctionPlan& plan) {
    const auto slots = static_cast<std::size_t>(plan.slotCount);
    SlotOrigins o{std::vector<char>(slots, 0), std::vector<int>(slots, -1)};
    for (const auto& out : plan.outputs) o.isOutput[static_cast<std::size_t>(out.slot)] = 1;
    const auto& steps = plan.body.steps;
    for (std::size_t i = 0; i < steps.size(); ++i)
        for (int s : steps[i].outputs) o.producer[static_cast<std::size_t>(s)] = static_cast<int>(i);
    return o;
}

bool readOnce(const FunctionPlan& plan, const BodyUses& uses, const SlotOrigins& origins, int slot) {
    const auto u = static_cast<std::size_t>(slot);
    return slot >= 0 && u < static_cast<std::size_t>(plan.slotCount) && !origins.isOutput[u] && uses.readers[u] == 1;
}

bool privateResult(const FunctionPlan& plan, const BodyUses& uses, const SlotOrigins& origins, int slot) {
    if (!readOnce(plan, uses, origins, slot)) return false;
    const int producer = origins.producer[static_cast<std::size_t>(slot)];
    return producer >= 0 && plan.body.steps[static_cast<std::size_t>(producer)].outputs.size() == 1;
}

void mergeSteps(BodyUses& uses, std::vector<int>& mergedInto, std::initializer_list<int> merged, std::size_t at,
                std::initializer_list<int> gone) {
    for (const int step : merged) {
        if (step < 0 || static_cast<std::size_t>(step) == at) continue;
        for (const int s : uses.inputs[static_cast<std::size_t>(step)]) {
            int& last = uses.lastUse[static_cast<std::size_t>(s)];
            last = std::max(last, static_cast<int>(at));
        }
        mergedInto[static_cast<std::size_t>(step)] = static_cast<int>(at);
    }
    for (const int slot : gone)
        if (slot >= 0) uses.lastUse[static_cast<std::size_t>(slot)] = -1;
}

std::vector<int> dropMergedSteps(std::vector<ops::Step>& steps, std::vector<int>& lastUse, std::vector<int> mergedInto) {
    // index: a kept step's new place; before: the new place of the last
    // kept step at or before each step.
    std::vector<int> index(steps.size(), -1), before(steps.size(), -1);
    int kept = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (mergedInto[i] < 0) index[i] = kept++;
        before[i] = kept - 1;
    }
    for (int& last : lastUse) {
        if (last < 0 || static_cast<std::size_t>(last) >= steps.size()) continue;
        const auto u = static_cast<std::size_t>(last);
        const int into = mergedInto[u];
        // A step merged into a later one is read there; one merged into an
        // earlier one (a group of linears) leaves the steps in between
        // that may still read the slot, so it lives up to its old place.
        last = into < 0 ? index[u] : static_cast<std::size_t>(into) > u ? index[static_cast<std::size_t>(into)] : before[u];
    }
    std::vector<ops::Step> out;
    out.reserve(static_cast<std::size_t>(kept));
    for (std::size_t i = 0; i < steps.size(); ++i)
        if (mergedInto[i] < 0) out.push_back(std::move(steps[i]));
    steps = std::move(out);
    return mergedInto;
}

}  // namespace ml::mil
