#pragma once
// Attention takes over the transposes around it (see ops/AttentionKernel.hpp):
// one that alone feeds its query, key or value, and one that alone reads its
// result, when the perm keeps the last axis in place, as splitting [T, H, E]
// rows into heads and joining them back does. The fused step stands in the
// attention's place.
#include <vector>

#include "platform/ml/mil/ConvChainFusion.hpp"
#include "platform/ml/mil/Plan.hpp"

namespace ml::mil {

// As fuseConvChains: per body step as it was, the step it was merged into
// (-1: kept); empty when nothing was fused. Steps are renumbered, lastUse with them.
std::vector<int> fuseAttentionTransposes(FunctionPlan& plan, BodyUses& uses);

}  // namespace ml::mil
