#pragma once
// Checks one function of a program and plans it: resolves names, loads
// constants, finds every op in the registry (an unknown op fails here, at
// load), lets each op prepare its kernel, folds operations on constants, and
// records where each value dies.
#include <memory>
#include <string>

#include "platform/ml/mil/Constants.hpp"
#include "platform/ml/mil/Plan.hpp"
#include "platform/ml/mil/Program.hpp"

namespace ml::mil {

std::unique_ptr<FunctionPlan> planFunction(const Function& function, ConstantLoader& constants,
                                           const std::string& milFile);

}  // namespace ml::mil
