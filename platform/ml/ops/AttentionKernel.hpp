#pragma once
// scaled_dot_product_attention as the planner's fusion pass sees it. Its
// query, key and value may be read, and its result written, through a
// transpose it took over (heads split from [T, H, E] rows and joined back
// without copies): an operand with a perm is read as transpose(value, perm),
// and with a result perm the value made is transpose(result, perm). Every
// perm keeps the last axis in place. A key or value may repeat its heads
// for the query heads (grouped-query attention, taken over from the tile
// that made them): axis `headAxis` of the value as read, of size `heads`,
// is read as heads * groups heads, head h being heads' h / groups
// (interleaved) or h % heads. Nothing is copied.
#include <cstdint>
#include <limits>
#include <vector>

#include "platform/ml/ops/Kernel.hpp"

namespace ml::ops {

class AttentionKernel final : public Kernel {
public:
    struct Operand {
        int slot = -1;
        std::vector<std::int64_t> perm;  // empty: the value as it is
        int headAxis = -1;
        std::int64_t groups = 1;
        bool interleaved = true;
        std::vector<std::int64_t> source;  // with groups > 1: the dims the value read must have
    };
    Operand query, key, value;
    int mask = -1;  // slot, -1 when absent
    bool boolMask = false;
    // Where a boolean mask is false the score becomes `fill` (-inf for
    // scaled_dot_product_attention; a select's finite value when the planner
    // took over attention written as products).
    float fill = -std::numeric_limits<float>::infinity();
    float scale = std::numeric_limits<float>::quiet_NaN();  // NaN: 1 / sqrt(E)
    std::vector<std::int64_t> resultPerm;  // empty: the result as it is

    void run(ExecContext& ctx) const override;
};

}  // namespace ml::ops
