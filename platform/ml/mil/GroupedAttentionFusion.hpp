#pragma once
// Grouped-query attention as converters write it: the key or value heads
// [..., KV, S, E] repeated for the query heads before
// scaled_dot_product_attention, by
//   reshape or expand_dims to [..., KV, 1, S, E], tile by G on the unit
//   axis, reshape to [..., KV * G, S, E]   (query head h reads head h / G), or
//   reshape or expand_dims to [..., 1, KV, S, E], tile by G on the unit
//   axis, reshape to [..., G * KV, S, E]   (head h % KV), or
//   tile by G on the head axis itself      (head h % KV).
// When the chain's values only it reads and every shape is fixed, attention
// reads the heads in place (ops/AttentionKernel.hpp): the repeated cache is
// never made. Anything else (another reshape, a tile of several axes, a
// value read twice) stays as it is.
#include <vector>

#include "platform/ml/mil/ConvChainFusion.hpp"
#include "platform/ml/mil/Plan.hpp"

namespace ml::mil {

// As fuseConvChains: per body step as it was, the step it was merged into
// (-1: kept); empty when nothing was fused.
std::vector<int> fuseGroupedKeyValues(FunctionPlan& plan, BodyUses& uses);

}  // namespace ml::mil
