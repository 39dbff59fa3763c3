#pragma once
// Load-time pass over a planned function body: a conv with one input
// channel, an optional relu and a depthwise conv whose intermediate values
// nothing else reads become one step (ops/ConvChain.hpp), with a 1x1 conv
// that alone reads the depthwise result; so do a leaky
// relu, the one-dim conv or conv_transpose reading it, and an add of its
// result to a value of the same shape (or, after a conv, the silu that alone
// reads its result); and a depthwise conv outside such chains with the 1x1
// conv that alone reads its result.
#include <initializer_list>
#include <vector>

#include "platform/ml/mil/Plan.hpp"

namespace ml::mil {

struct BodyUses {
    std::vector<std::vector<int>> inputs;  // per body step: the non-constant values it reads
    const std::vector<int>& readers;       // per slot: reads by any operation or block result
    std::vector<int>& lastUse;             // per slot: last body step using it; kept up to date
};

// Per body step as it was: the step it was merged into (-1: kept); empty
// when nothing was fused. Steps are renumbered, lastUse with them.
std::vector<int> fuseConvChains(FunctionPlan& plan, BodyUses& uses);

// Per slot: whether the function returns it, and the body step that makes it (-1: none).
struct SlotOrigins {
    std::vector<char> isOutput;
    std::vector<int> producer;
};
SlotOrigins slotOrigins(const FunctionPlan& plan);

// A value that one operation alone reads and the function does not return.
bool readOnce(const FunctionPlan& plan, const BodyUses& uses, const SlotOrigins& origins, int slot);
// The same, made by a body step of one result: a fused step may swallow it.
bool privateResult(const FunctionPlan& plan, const BodyUses& uses, const SlotOrigins& origins, int slot);

// Steps `merged` go into step `at` (marked in mergedInto): what they read
// lives until then; the values `gone` are never made. Negative entries, and
// `at` itself, are skipped.
void mergeSteps(BodyUses& uses, std::vector<int>& mergedInto, std::initializer_list<int> merged, std::size_t at,
                std::initializer_list<int> gone);

// Removes the steps mergedInto (per step: the step it went into, -1: kept)
// marks, renumbering lastUse; returns mergedInto.
std::vector<int> dropMergedSteps(std::vector<ops::Step>& steps, std::vector<int>& lastUse, std::vector<int> mergedInto);

}  // namespace ml::mil
