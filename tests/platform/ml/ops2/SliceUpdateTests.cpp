// slice_update (ios18): a copy of x with one slice replaced, bounds given at
// run time, strides and masks as slice_by_index; out-of-range bounds and
// updates of the wrong shape are refused.
#include <gtest/gtest.h>

#include "platform/ml/MLModelError.hpp"
#include "tests/platform/ml/OpTestSupport.hpp"

using optest::expectValues;
using optest::OneOp;

namespace {

// Runs slice_update on one small matrix and compares the whole result, so a write outside the
// slice shows up as well as a wrong one inside. Each element of x equals its flat index, and
// update values count up from 100, which tells kept, replaced and misplaced elements apart. The
// same helper serves the table of good slices and the list of refused ones.
const std::vector<float> kX{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};  // [3, 4]

// Empty stride and mask vectors leave the argument out of the model. want stays empty in the
// refusal cases, where no result is compared.
struct Case {
    const char* what;
    std::vector<float> begin, end;
    std::vector<std::int32_t> stride;  // empty: none
    std::vector<bool> beginMask, endMask, squeezeMask;
    std::vector<std::int64_t> updateShape;
    std::vector<float> want;
};

ml::MLMultiArray run(const Case& c) {
    OneOp op("ios18");
    std::vector<float> update(1, 0);
    std::int64_t n = 1;
    // A rank-1 shape {4} gives 4 values, 100 to 103, laid out in row-major order.
    for (auto d : c.updateShape) n *= d;
    update.assign(static_cast<std::size_t>(n), 0);
    for (std::int64_t i = 0; i < n; ++i) update[static_cast<std::size_t>(i)] = static_cast<float>(100 + i);
    op.in("x", "fp32", {3, 4}, kX)
        .in("update", "fp32", c.updateShape, update)
        .in("begin", "int32", {2}, c.begin)
        .in("end", "int32", {2}, c.end);
    if (!c.stride.empty()) op.ci("stride", c.stride);
    if (!c.beginMask.empty()) op.cbs("begin_mask", c.beginMask);
    if (!c.endMask.empty()) op.cbs("end_mask", c.endMask);
    if (!c.squeezeMask.empty()) op.cbs("squeeze_mask", c.squeezeMask);
    return op.run1("slice_update", {"fp32", {3, 4}});
}

}  // namespace

TEST(SliceUpdate, Table) {
    // Worked examples: begin {-1, -2} wraps to row 2, column 2, so elements 10 and 11 change.
    // Stride -1 from column 3 down to, but not including, 0 visits 3, 2, 1, so 100 lands in column
    // 3 and 102 in column 1.
    const Case cases[] = {
        {"row at a run-time position", {1, 0}, {2, 4}, {}, {}, {}, {}, {1, 4},
         {0, 1, 2, 3, 100, 101, 102, 103, 8, 9, 10, 11}},
        {"masked dims take the whole axis", {0, 2}, {0, 3}, {}, {true, false}, {true, false}, {}, {3, 1},
         {0, 1, 100, 3, 4, 5, 101, 7, 8, 9, 102, 11}},
        {"stride 2 over the columns", {0, 0}, {1, 4}, {1, 2}, {}, {}, {}, {1, 2},
         {100, 1, 101, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
        {"negative indices wrap", {-1, -2}, {3, 4}, {}, {}, {}, {}, {1, 2},
         {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 100, 101}},
        {"squeezed row takes a rank-1 update", {2, 0}, {0, 4}, {}, {}, {false, true}, {true, false}, {4},
         {0, 1, 2, 3, 4, 5, 6, 7, 100, 101, 102, 103}},
        {"negative stride walks backwards", {0, 3}, {1, 0}, {1, -1}, {}, {}, {}, {1, 3},
         {0, 102, 101, 100, 4, 5, 6, 7, 8, 9, 10, 11}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        expectValues(run(c), {3, 4}, c.want);
    }
}

TEST(SliceUpdate, RefusesBoundsOutsideAndWrongShapes) {
    // x has 3 rows and 4 columns: -4 + 3 is still below 0, and rows 1 to 1 select nothing.
    const Case bad[] = {
        {"begin past the rows", {4, 0}, {5, 4}, {}, {}, {}, {}, {1, 4}, {}},
        {"end past the columns", {0, 0}, {1, 9}, {}, {}, {}, {}, {1, 9}, {}},
        {"begin below -dim", {-4, 0}, {1, 4}, {}, {}, {}, {}, {1, 4}, {}},
        {"update larger than the slice", {0, 0}, {1, 2}, {}, {}, {}, {}, {1, 3}, {}},
        {"empty slice", {1, 0}, {1, 4}, {}, {}, {}, {}, {1, 4}, {}},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.what);
        EXPECT_THROW(run(c), ml::MLModelError);
    }
}
