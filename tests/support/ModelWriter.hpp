#pragma once
// Builds compiled ML Program folders (".mlmodelc") for tests: model.mil text,
// weights/weight.bin (blob storage v2, 64-byte aligned), a stub
// coremldata.bin and metadata.json, from a few lines of test code:
//
//     testsupport::ModelWriter w;                        // function "main", ios17
//     auto x = w.input("x", "fp32", {1, 4});
//     auto wt = w.constant("w", "fp32", {3, 4}, weights);   // >= 10 values go to the weight file
//     auto y = w.op("linear", {{"x", x}, {"weight", wt}}, "fp32", {1, 3}, "logits");
//     w.output(y);
//     w.write(dir / "Joint.mlmodelc");
//
// A dimension of -1 is written as "?" (flexible).
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct MilValue {
    std::string name;
    std::string dtype;                // "fp32", "fp16", "int32", "bool", "string", ...
    std::vector<std::int64_t> shape;  // -1: flexible
};

class ModelWriter {
public:
    enum class Style {
        classic,  // program(1.0), scalars and strings written as tensor<T, []>(...)
        modern,   // program(1.3), bare scalar types: string("..."), fp32(1.0)
    };

    struct Arg {
        Arg(std::string n, MilValue v) : name(std::move(n)), values{std::move(v)} {}
        Arg(std::string n, std::vector<MilValue> v) : name(std::move(n)), values(std::move(v)), tuple(true) {}
        std::string name;
        std::vector<MilValue> values;
        bool tuple = false;
    };

    explicit ModelWriter(std::string opset = "ios17", Style style = Style::classic);

    // Starts another function of the program (the constructor starts "main").
    void beginFunction(const std::string& name, const std::string& opset = "");
    // Renames the current function (for programs without a "main").
    void renameFunction(const std::string& name) { fn().name = name; }

    MilValue input(const std::string& name, const std::string& dtype, std::vector<std::int64_t> shape);
    MilValue stateInput(const std::string& name, const std::string& dtype, std::vector<std::int64_t> shape);

    // Float constants (fp32 or fp16) of 10 or more values go to the weight file.
    MilValue constant(const std::string& name, const std::string& dtype, std::vector<std::int64_t> shape,
                      const std::vector<float>& values);
    MilValue constantInts(const std::string& name, const std::string& dtype, std::vector<std::int64_t> shape,
                          const std::vector<std::int32_t>& values);
    // A constant read from the weight file with raw element bytes (any blob type,
    // sub-byte types already packed LSB-first).
    MilValue blobConstant(const std::string& name, const std::string& dtype, std::vector<std::int64_t> shape,
                          const std::string& bytes);
    // A float weight [rows, ...] stored as int8, symmetric per row (output
    // channel): a constexpr_affine_dequantize over an int8 blob. `dequantised`,
    // when given, receives the values the model stands for.
    MilValue int8Weight(const std::string& name, std::vector<std::int64_t> shape, const std::vector<float>& values,
                        std::vector<float>* dequantised = nullptr);
    // Unnamed helpers for op parameters.
    MilValue floats(const std::vector<float>& values);
    MilValue ints(const std::vector<std::int32_t>& values);
    MilValue scalar(float v);
    MilValue scalarInt(std::int32_t v);
    MilValue boolean(bool v);
    MilValue bools(const std::vector<bool>& values);
    MilValue string(const std::string& v);

    MilValue op(const std::string& type, const std::vector<Arg>& args, const std::string& dtype,
                std::vector<std::int64_t> shape, const std::string& outName = "");
    std::vector<MilValue> opN(const std::string& type, const std::vector<Arg>& args,
                              const std::vector<std::pair<std::string, std::vector<std::int64_t>>>& outputs);
    // A statement written as it stands (inside the current function).
    void statement(const std::string& line);
    void output(const MilValue& v);

    // Flexible-shape information of an input of the current function.
    void rangeDims(const std::string& input, const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges);
    void enumeratedShapes(const std::string& input, const std::vector<std::vector<std::int64_t>>& shapes);
    // Marks an input optional in metadata.json, with its fill value.
    void optionalInput(const std::string& input, double defaultValue);
    void userMetadata(const std::string& key, const std::string& value);
    // Leaves metadata.json out of the folder.
    void omitMetadata() { writeMetadata_ = false; }

    std::string milText() const;
    std::string weightFile() const;
    std::string metadataJson() const;
    // Writes the folder (created, replacing files of the same names); returns it.
    std::filesystem::path write(const std::filesystem::path& folder) const;

    static std::string typeText(const std::string& dtype, const std::vector<std::int64_t>& shape, Style style);

private:
    struct Function {
        std::string name, opset;
        std::vector<std::string> params;
        std::vector<MilValue> inputs;
        std::vector<std::string> states;
        std::vector<std::string> body;
        std::vector<MilValue> outputs;
        std::map<std::string, std::vector<std::pair<std::int64_t, std::int64_t>>> ranges;
        std::map<std::string, std::vector<std::vector<std::int64_t>>> enumerated;
    };
    Function& fn() { return functions_.back(); }
    std::string str(const std::string& s) const;  // a string literal in the file's style
    std::string nextName();
    std::string blob(const std::string& dtype, std::int64_t count, const std::string& bytes);
    MilValue inlineConst(const std::string& name, const std::string& dtype, std::vector<std::int64_t> shape,
                         const std::string& payload);

    std::string opset_;
    Style style_;
    std::vector<Function> functions_;
    std::string weights_;
    int counter_ = 0;
    bool writeMetadata_ = true;
    std::map<std::string, double> optional_;
    std::map<std::string, std::string> userMetadata_;
};

// Little helpers for blob payloads.
std::string fp16Bytes(const std::vector<float>& values);
std::string fp32Bytes(const std::vector<float>& values);
// Packs n-bit values LSB-first (int4 values may be negative).
std::string packBits(const std::vector<std::int32_t>& values, int bits);

}  // namespace testsupport
