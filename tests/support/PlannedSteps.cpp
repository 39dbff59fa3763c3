/*
 * Plans the main function of a model folder's model.mil and answers questions about the resulting
 * steps. Each query goes through withPlan, which reads, parses and plans the file afresh, then
 * hands the plan to a callback. Nothing is cached, so two queries on one model plan it twice.
 */
#include "tests/support/PlannedSteps.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "platform/ml/mil/MilParser.hpp"
#include "platform/ml/mil/Planner.hpp"

namespace testsupport {

namespace {

// Runs `f` on the plan while the program and its constants are alive.
template <class F>
auto withPlan(const std::filesystem::path& model, F f) {
    const std::string milFile = (model / "model.mil").string();
    std::ifstream in(milFile);
    std::stringstream text;
    text << in.rdbuf();
    const auto program = ml::mil::parseProgram(text.str(), milFile);
    ml::mil::ConstantLoader loader(model, milFile);
    const auto plan = ml::mil::planFunction(*program.function("main"), loader, milFile);
    // The plan and the program end with this call, so `f` must return something that owns its
    // data, such as a count or copied strings.
    return f(*plan);
}

}  // namespace

std::vector<std::string> plannedOpTypes(const std::filesystem::path& model) {
    return withPlan(model, [](const ml::mil::FunctionPlan& plan) {
        std::vector<std::string> types;
        for (const auto& s : plan.body.steps) types.push_back(s.opType);
        return types;
    });
}

std::size_t plannedSteps(const std::filesystem::path& model, const std::string& type) {
    const auto types = plannedOpTypes(model);
    return static_cast<std::size_t>(std::count(types.begin(), types.end(), type));
}

std::size_t stateMemoryInputs(const std::filesystem::path& model) {
    return withPlan(model, [](const ml::mil::FunctionPlan& plan) -> std::size_t {
        // Just the first attention step counts, even when the plan has several; a plan without one
        // gives 0.
        for (const auto& s : plan.body.steps)
            if (s.opType == "scaled_dot_product_attention") return s.stateMemory.size();
        return 0;
    });
}

std::size_t stateMemoryReads(const std::filesystem::path& model, const std::string& type) {
    return withPlan(model, [&](const ml::mil::FunctionPlan& plan) {
        std::size_t n = 0;
        for (const auto& s : plan.body.steps)
            if (s.opType == type) n += s.stateMemory.size();
        return n;
    });
}

std::size_t stateChainSteps(const std::filesystem::path& model) {
    return withPlan(model, [](const ml::mil::FunctionPlan& plan) {
        // A negative stateChain marks a step outside any chain, so chain 0 counts too.
        return static_cast<std::size_t>(std::count_if(plan.body.steps.begin(), plan.body.steps.end(),
                                                      [](const ml::ops::Step& s) { return s.stateChain >= 0; }));
    });
}

}  // namespace testsupport
