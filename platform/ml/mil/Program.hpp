#pragma once
// The parsed form of an ML Program: functions, blocks, operations and
// literal values, as written in model.mil.
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/ml/mil/DType.hpp"

namespace ml::mil {

// Sizes of a dimension: >= 0 known, kUnknownDim a flexible one.
constexpr std::int64_t kUnknownDim = -1;

struct ValueType {
    enum class Kind { tensor, state, list, tuple, dict };
    Kind kind = Kind::tensor;
    DType dtype = DType::invalid;    // tensor element type
    std::vector<std::int64_t> dims;  // tensor dims (rank = size) unless variadicRank
    bool variadicRank = false;
    std::vector<ValueType> children;  // state: wrapped; list: element; tuple: members; dict: key, value
    std::int64_t listLength = kUnknownDim;

    bool isTensor() const noexcept { return kind == Kind::tensor; }
    int rank() const noexcept { return variadicRank ? -1 : static_cast<int>(dims.size()); }
    bool isStatic() const noexcept;
    std::string text() const;  // "tensor<fp32, [1, ?]>"
};

struct Literal;

struct BlobRef {
    std::string path;
    std::uint64_t offset = 0;
};

// The payload of a typed literal. Nested arrays are flattened in row-major
// order into `numbers` or `strings`; tuples and dictionaries keep structure.
struct Payload {
    enum class Kind { none, numbers, strings, blob, tuple, dict, value };
    Kind kind = Kind::none;
    std::vector<double> numbers;
    std::vector<std::string> strings;
    BlobRef blob;
    std::vector<Payload> items;  // tuple members, or dict keys and values alternating
    std::shared_ptr<Literal> value;
};

struct Literal {
    ValueType type;
    Payload payload;
    int line = 0;
};

struct NamedType {
    std::string name;
    ValueType type;
    int line = 0;
};

// One bound argument: a variable name, or a literal value.
struct Binding {
    std::string name;
    std::shared_ptr<Literal> value;
    bool isName() const noexcept { return !value; }
};

struct Argument {
    std::vector<Binding> bindings;
    bool isTuple = false;  // written as "(a, b, ...)"
};

struct Block;

struct Operation {
    std::string type;
    std::vector<std::pair<std::string, Argument>> inputs;
    std::vector<NamedType> outputs;
    std::vector<std::pair<std::string, Literal>> attributes;
    std::vector<Block> blocks;
    int line = 0;

    const Argument* input(const std::string& name) const;
    const Literal* attribute(const std::string& name) const;
    std::string name() const;  // the "name" attribute, or the first output's name
};

struct Block {
    std::vector<NamedType> inputs;
    std::vector<Operation> operations;
    std::vector<std::string> outputs;
    int line = 0;
};

struct Function {
    std::string name;
    std::string opsetTag;  // "ios17"
    int opset = 0;         // 17
    std::vector<NamedType> inputs;
    std::vector<std::pair<std::string, Literal>> attributes;
    Block body;
    int line = 0;
};

struct Program {
    int versionMajor = 1;
    int versionMinor = 0;
    std::vector<std::pair<std::string, Literal>> attributes;
    std::vector<Function> functions;

    const Function* function(const std::string& name) const;
};

}  // namespace ml::mil
