#pragma once
// A transpose as the planner's fusion passes see it: attention may take over
// the transposes of its operands and of its result, reading and writing
// through the permuted strides instead of a copy.
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/ml/ops/Kernel.hpp"

namespace ml::ops {

class TransposeKernel final : public Kernel {
public:
    TransposeKernel(int x, std::vector<std::int64_t> perm) : x(x), perm(std::move(perm)) {}
    int x;                           // slot of the input
    std::vector<std::int64_t> perm;  // as declared (axes may be negative)

    void run(ExecContext& ctx) const override;
};

}  // namespace ml::ops
