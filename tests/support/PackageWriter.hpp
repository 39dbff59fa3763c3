#pragma once
// Builds model packages (".mlpackage") for tests: a protobuf wire-format
// encoder, helpers for the model specification's messages (field numbers of
// the model format) and a writer for the package folder:
//
//     using namespace testsupport::spec;
//     auto x = tensorType(kFloat32, {1, 4});
//     auto fn = function({{"x", x}}, "CoreML7", block({op("relu", {{"x", "x"}}, {{"y", x}})}, {"y"}));
//     auto model = modelSpec(8, description({arrayFeature("x", kArrayFloat32, {1, 4})},
//                                           {arrayFeature("y", kArrayFloat32, {1, 4})}),
//                            program({{"main", fn}}));
//     testsupport::writePackage(dir / "M.mlpackage", model, weights);
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class ProtoWriter {
public:
    ProtoWriter& varint(std::uint32_t field, std::uint64_t v);
    ProtoWriter& fixed32(std::uint32_t field, std::uint32_t v);
    ProtoWriter& fixed64(std::uint32_t field, std::uint64_t v);
    ProtoWriter& bytes(std::uint32_t field, const std::string& payload);
    ProtoWriter& floatValue(std::uint32_t field, float v);
    const std::string& str() const { return out_; }

    static std::string encodeVarint(std::uint64_t v);

private:
    void key(std::uint32_t field, unsigned wireType);
    std::string out_;
};

namespace spec {

// MIL data types and array data types.
constexpr int kBool = 1, kString = 2, kFloat16 = 10, kFloat32 = 11, kInt8 = 21, kInt32 = 23, kUInt8 = 31;
constexpr int kArrayFloat32 = 65568, kArrayFloat16 = 65552, kArrayInt32 = 131104;

std::string tensorType(int dataType, const std::vector<std::int64_t>& dims);  // ValueType; -1 = unknown dim
std::string stateType(const std::string& wrappedValueType);                   // ValueType
std::string floatsValue(const std::vector<std::int64_t>& dims, const std::vector<float>& v);
std::string intsValue(const std::vector<std::int64_t>& dims, const std::vector<std::int32_t>& v);
std::string boolValue(bool v);
std::string stringValue(const std::string& s);
std::string bytesValue(int dataType, const std::vector<std::int64_t>& dims, const std::string& raw);
std::string blobValue(int dataType, const std::vector<std::int64_t>& dims, const std::string& path, std::uint64_t offset);

// Operation: inputs bound by name, outputs (name, ValueType), attributes (name, Value).
std::string op(const std::string& type, const std::vector<std::pair<std::string, std::string>>& inputs,
               const std::vector<std::pair<std::string, std::string>>& outputs,
               const std::vector<std::pair<std::string, std::string>>& attributes = {},
               const std::vector<std::string>& blocks = {});
// A const op with its name attribute.
std::string constOp(const std::string& name, const std::string& valueType, const std::string& value);
std::string block(const std::vector<std::string>& ops, const std::vector<std::string>& outputs,
                  const std::vector<std::pair<std::string, std::string>>& inputs = {});
std::string function(const std::vector<std::pair<std::string, std::string>>& inputs, const std::string& opset,
                     const std::string& block);
std::string program(const std::vector<std::pair<std::string, std::string>>& functions);

struct ArrayOptions {
    std::vector<std::vector<std::int64_t>> enumerated;
    std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
    bool optional = false;
    float defaultValue = 0;
    bool state = false;
};
std::string arrayFeature(const std::string& name, int arrayDataType, const std::vector<std::int64_t>& shape,
                         const ArrayOptions& options = {});
std::string description(const std::vector<std::string>& inputs, const std::vector<std::string>& outputs,
                        const std::vector<std::string>& states = {},
                        const std::vector<std::pair<std::string, std::string>>& userMetadata = {});
// A multifunction description: (name, inputs, outputs, states) per function.
struct FunctionDescription {
    std::string name;
    std::vector<std::string> inputs, outputs, states;
};
std::string multiDescription(const std::vector<FunctionDescription>& functions, const std::string& defaultFunction);
// Model: specificationVersion 1, description 2, and the ML Program (502) or
// another model kind's field with an empty message.
std::string modelSpec(int specificationVersion, const std::string& description, const std::string& program,
                      std::uint32_t modelField = 502);

}  // namespace spec

// Writes Manifest.json, Data/com.apple.CoreML/model.mlmodel and, when given,
// Data/com.apple.CoreML/weights/weight.bin.
std::filesystem::path writePackage(const std::filesystem::path& folder, const std::string& model,
                                   const std::string& weights = "");

}  // namespace testsupport
