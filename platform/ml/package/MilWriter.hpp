#pragma once
// Prints a program as model.mil text in the classic literal style, in a form
// the parser reads back into the same program.
#include <string>

#include "platform/ml/mil/Program.hpp"

namespace ml::package {

std::string writeMilText(const mil::Program& program);

}  // namespace ml::package
