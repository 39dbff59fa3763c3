#pragma once
// Attention written out as products, as converters write it from
// q @ k.transpose(-1, -2), a masked fill and softmax:
//   s = matmul(q, k, transpose_y = true)
//   [s = select(cond, s, fill) with a constant scalar fill, or s = add(s, mask)]
//   p = softmax(s, axis = -1)
//   o = matmul(p, v)
// runs as one attention (ops/AttentionKernel.hpp) with a scale of 1, when the
// scores and weights are read by nothing else and q, k and v share a rank of
// 3 or more; the scores and weights are never made. The softmax is the
// attention's own: the result agrees with the ops run one by one within fp32
// rounding. Anything else (a transposed q, a mask that widens the scores, a
// scale between the products) stays as it is.
#include <vector>

#include "platform/ml/mil/ConvChainFusion.hpp"
#include "platform/ml/mil/Plan.hpp"

namespace ml::mil {

// As fuseConvChains: per body step as it was, the step it was merged into
// (-1: kept); empty when nothing was fused.
std::vector<int> fuseMatmulAttention(FunctionPlan& plan, BodyUses& uses);

}  // namespace ml::mil
