#pragma once
// The one table of operations: name -> prepare function, per opset.
//
// How to add ops: create platform/ml/ops/<Family>Ops.cpp that defines
//
//     namespace ml::ops {
//     void register<Family>Ops(OpRegistry& r) {
//         r.add("my_op", 15, &prepareMyOp);       // available from ios15 on
//         r.add("my_op", 17, &prepareMyOpIos17);  // redefinition from ios17 on
//     }
//     }
//
// The build finds every *Ops.cpp file in this folder and calls its register
// function once (platform/ml/ml.cmake generates the list), so a new family
// needs no edit anywhere else. A prepare function receives an OpBuilder,
// validates the operation (arguments, constant parameters, declared output
// types) and returns a Kernel; see Kernel.hpp. Kernels allocate outputs
// through ExecContext::out with shapes computed at run time, and must never
// read or write out of bounds whatever the input values are: fail with
// ctx.fail(...) instead. Give each op a table test in tests/platform/ml/.
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/ml/ops/Kernel.hpp"

namespace ml::ops {

class OpRegistry {
public:
    struct Definition {
        int sinceOpset = 0;
        PrepareFn prepare = nullptr;
    };

    // The process-wide registry, filled with every op family on first use.
    static const OpRegistry& shared();

    // Registers (or, for the same opset, replaces) a definition.
    void add(std::string name, int sinceOpset, PrepareFn prepare);
    // The definition in force for `opset`: the latest one not newer than it.
    const Definition* find(std::string_view name, int opset) const;
    bool knows(std::string_view name) const;
    std::vector<std::string> names() const;

private:
    std::unordered_map<std::string, std::vector<Definition>> ops_;
};

}  // namespace ml::ops
