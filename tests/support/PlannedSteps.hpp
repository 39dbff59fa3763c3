#pragma once
// What the planner makes of a model folder's main function, for the tests of
// its fusion passes.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// The op types of the planned body, in order (a fused step keeps the type of the op it stands in for).
std::vector<std::string> plannedOpTypes(const std::filesystem::path& model);

// How many planned steps have the op type `type`.
std::size_t plannedSteps(const std::filesystem::path& model, const std::string& type);

// The inputs of the planned attention step that read a state's memory.
std::size_t stateMemoryInputs(const std::filesystem::path& model);

// The inputs of every planned step of type `type` that read a state's memory.
std::size_t stateMemoryReads(const std::filesystem::path& model, const std::string& type);

// How many planned steps belong to a state chain (their write stores only what changed).
std::size_t stateChainSteps(const std::filesystem::path& model);

}  // namespace testsupport
