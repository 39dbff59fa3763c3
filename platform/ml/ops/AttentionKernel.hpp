#pragma once
// scaled_dot_product_attention as the planner's fusion pass sees it. Its
// query, key and value may be read, and its result written, through a
// transpose it took over (heads split from [T, H, E] rows and joined back
// without copies): an operand with a perm is read as transpose(value, perm),
// and with a result perm the value made is transpose(result, perm). Every
// perm keeps the last axis in place.
#include <cstdint>
#include <vector>

#include "platform/ml/ops/Kernel.hpp"

namespace ml::ops {

class AttentionKernel final : public Kernel {
public:
    struct Operand {
        int slot = -1;
        std::vector<std::int64_t> perm;  // empty: the value as it is
    };
    Operand query, key, value;
    int mask = -1;  // slot, -1 when absent
    bool boolMask = false;
    std::vector<std::int64_t> resultPerm;  // empty: the result as it is

    void run(ExecContext& ctx) const override;
};

}  // namespace ml::ops
