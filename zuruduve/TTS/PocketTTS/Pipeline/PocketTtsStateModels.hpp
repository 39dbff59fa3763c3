#pragma once
// The two functions of the stateful multifunction model pocket_state.mlmodelc.
#include "platform/ml/MLModel.hpp"

namespace zuruduve {

struct PocketTtsStateModels {
    ml::MLModel prefill;
    ml::MLModel generate;
};

}  // namespace zuruduve
