#pragma once
// Load-time pass over a planned function body: a conv with one input
// channel, an optional relu and a depthwise conv whose intermediate values
// nothing else reads become one step (ops/ConvChain.hpp).
#include <vector>

#include "platform/ml/mil/Plan.hpp"

namespace ml::mil {

struct BodyUses {
    std::vector<std::vector<int>>& reads;  // per body step: the slots it read while being prepared
    const std::vector<int>& readers;       // per slot: reads by any operation or block result
    std::vector<int>& lastUse;             // per slot: last body step using it; kept up to date
};

void fuseConvChains(FunctionPlan& plan, BodyUses& uses);

}  // namespace ml::mil
