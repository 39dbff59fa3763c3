#pragma once
// A split of an fp32 value into two halves, a sigmoid of the second and the
// mul of the first by it (a gated linear unit), whose halves and gate
// nothing else reads, become one step over the split's input
// (ops/SplitHalves.hpp), standing in the mul's place.
#include <vector>

#include "platform/ml/mil/ConvChainFusion.hpp"
#include "platform/ml/mil/Plan.hpp"

namespace ml::mil {

// As fuseConvChains: per body step as it was, the step it was merged into
// (-1: kept); empty when nothing was fused. Steps are renumbered, lastUse with them.
std::vector<int> fuseGatedUnits(FunctionPlan& plan, BodyUses& uses);

}  // namespace ml::mil
