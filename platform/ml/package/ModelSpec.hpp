#pragma once
// The parts of a serialized model specification (model.mlmodel inside a
// package) that the runtime uses: version, interface description and the ML
// Program, decoded from the protobuf field numbers of the model format.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/ml/mil/Program.hpp"

namespace ml::package {

struct FeatureSpec {
    std::string name;
    std::string shortDescription;
    bool isOptional = false;
    bool isMultiArray = false;
    std::int32_t dataType = 0;  // ArrayDataType raw code
    std::vector<std::int64_t> shape;
    std::vector<std::vector<std::int64_t>> enumeratedShapes;
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;  // upper < 0: unbounded
    std::optional<double> defaultValue;
};

struct FunctionSpec {
    std::string name;
    std::vector<FeatureSpec> inputs, outputs, states;
};

struct ModelSpec {
    int specificationVersion = 0;
    // Which kind of model the file holds: "mlProgram", "neuralNetwork", ...
    std::string modelType;
    bool hasProgram = false;
    std::vector<FeatureSpec> inputs, outputs, states;
    std::vector<FunctionSpec> functions;
    std::string defaultFunctionName;
    std::map<std::string, std::string> metadata;  // shortDescription, version, author, license, user keys
    mil::Program program;
};

// Throws ProtobufError (or std::length_error) on malformed or oversized input.
ModelSpec decodeModelSpec(std::string_view bytes);

// "ios17" for "CoreML7"; empty when the opset is not one of the known ones.
std::string opsetTagOf(std::string_view opset);

}  // namespace ml::package
