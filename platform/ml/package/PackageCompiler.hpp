#pragma once
// Converts a model package (".mlpackage": Manifest.json, the protobuf model
// specification and its weights) into the compiled folder layout that
// MLModel::load reads: model.mil printed from the ML Program, the weight
// files copied, metadata.json and a stub coremldata.bin. Flexible-shape
// information of each function goes into model.mil as function attributes.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace ml::package {

// Compiles `package` into `destination` (which must not exist). Throws
// MLModelError: malformedModel for a damaged package, unsupportedOperation
// when the package's model is not an ML Program.
void compilePackage(const std::filesystem::path& package, const std::filesystem::path& destination);

// The folder kept beside the package ("<name>.mlmodelc" next to
// "<name>.mlpackage"), compiled when it is missing or was made from another
// version of the package.
std::filesystem::path compiledFolderFor(const std::filesystem::path& package);

// For the fuzz target and its corpus test: decodes bytes as a model
// specification and prints its program, swallowing typed failures; true
// when the program was printed and parsed back. Anything else escaping is a
// bug.
bool probePackageBytes(const std::uint8_t* data, std::size_t size);

}  // namespace ml::package
