#pragma once
// Linears that read one input, each with a constant stored weight the row
// kernels read (a decode step's query, key and value projections), become
// one step that makes all their results (see ops/LinearKernel.hpp): at a
// few rows their products then share one split over the pool. The step
// stands where the first of them stood.
#include <vector>

#include "platform/ml/mil/ConvChainFusion.hpp"
#include "platform/ml/mil/Plan.hpp"

namespace ml::mil {

// As fuseConvChains: per body step as it was, the step it was merged into
// (-1: kept); empty when nothing was fused. Steps are renumbered, lastUse with them.
std::vector<int> fuseSiblingLinears(FunctionPlan& plan, BodyUses& uses);

}  // namespace ml::mil
