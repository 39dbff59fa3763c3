#pragma once
// A linear layer over fp32 takes over the SiLU that alone reads its result,
// or the add of its result (maybe scaled first by a mul by a constant
// scalar) to another value of the same fixed shape (see ops/LinearKernel.hpp):
// the fused step stands in the place of the last op it takes over.
#include <vector>

#include "platform/ml/mil/ConvChainFusion.hpp"
#include "platform/ml/mil/Plan.hpp"

namespace ml::mil {

// As fuseConvChains: per body step as it was, the step it was merged into
// (-1: kept); empty when nothing was fused. Steps are renumbered, lastUse with them.
std::vector<int> fuseLinearActivations(FunctionPlan& plan, BodyUses& uses);

}  // namespace ml::mil
