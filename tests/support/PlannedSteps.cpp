#include "tests/support/PlannedSteps.hpp"

#include <fstream>
#include <sstream>

#include "platform/ml/mil/MilParser.hpp"
#include "platform/ml/mil/Planner.hpp"

namespace testsupport {

std::vector<std::string> plannedOpTypes(const std::filesystem::path& model) {
    const std::string milFile = (model / "model.mil").string();
    std::ifstream f(milFile);
    std::stringstream text;
    text << f.rdbuf();
    const auto program = ml::mil::parseProgram(text.str(), milFile);
    ml::mil::ConstantLoader loader(model, milFile);
    const auto plan = ml::mil::planFunction(*program.function("main"), loader, milFile);
    std::vector<std::string> types;
    for (const auto& s : plan->body.steps) types.push_back(s.opType);
    return types;
}

}  // namespace testsupport
