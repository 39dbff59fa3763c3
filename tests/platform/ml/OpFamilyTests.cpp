// Table tests of layout, gather/scatter, creation, sort and normalisation ops.
#include <cmath>
#include <numeric>

#include "tests/platform/ml/OpTestSupport.hpp"

using optest::expectValues;
using optest::OneOp;

namespace {
// Each value equals its flat position when start is 0, so the expected lists below can be read as
// source positions.
std::vector<float> iota(int n, float start = 0) {
    std::vector<float> v(static_cast<std::size_t>(n));
    std::iota(v.begin(), v.end(), start);
    return v;
}
}  // namespace

TEST(LayoutOps, SqueezeExpandDimsFlattenAndIdentity) {
    OneOp s;
    s.in("x", "fp32", {1, 3, 1}, {1, 2, 3}).ci("axes", {0, 1});  // axis 1 is not size 1: kept
    EXPECT_EQ(s.run1("squeeze", {"fp32", {3, 1}}).shape(), (std::vector<std::int64_t>{3, 1}));
    OneOp a;
    a.in("x", "fp32", {1, 3, 1}, {1, 2, 3});
    // With no axes given, every dimension of size 1 is dropped.
    expectValues(a.run1("squeeze", {"fp32", {3}}), {3}, {1, 2, 3});
    OneOp e;
    // Axes are positions in the result, which has rank 2 + 2 = 4, so -1 means position 3 and the
    // new dims land at both ends.
    e.in("x", "fp32", {2, 3}, iota(6)).ci("axes", {0, -1});
    EXPECT_EQ(e.run1("expand_dims", {"fp32", {1, 2, 3, 1}}).shape(), (std::vector<std::int64_t>{1, 2, 3, 1}));
    OneOp f;
    // Dims before the axis fold into the first result dim, 2 * 3 = 6, and the rest into the
    // second, 4.
    f.in("x", "fp32", {2, 3, 4}, iota(24)).ci("axis", {2}, true);
    EXPECT_EQ(f.run1("flatten2d", {"fp32", {6, 4}}).shape(), (std::vector<std::int64_t>{6, 4}));
    OneOp i;
    i.in("x", "int32", {3}, {4, 5, 6});
    expectValues(i.run1("identity", {"int32", {3}}), {3}, {4, 5, 6});
    OneOp sh;
    sh.in("x", "fp32", {2, 5, 1}, iota(10));
    expectValues(sh.run1("shape", {"int32", {3}}), {3}, {2, 5, 1});
}

TEST(LayoutOps, SplitStackTileAndReverse) {
    OneOp s;
    // The sizes must add up to the axis length, 2 + 3 = 5. Each part takes its columns from both
    // rows, so the first part is {0, 1} and {5, 6}.
    s.in("x", "fp32", {2, 5}, iota(10)).ci("axis", {1}, true).ci("split_sizes", {2, 3});
    auto parts = s.run("split", {{"fp32", {2, 2}}, {"fp32", {2, 3}}});
    expectValues(parts[0], {2, 2}, {0, 1, 5, 6});
    expectValues(parts[1], {2, 3}, {2, 3, 4, 7, 8, 9});
    OneOp n;
    // A count instead of sizes gives equal parts: 4 / 2 = 2 elements each.
    n.in("x", "fp32", {4}, iota(4)).ci("axis", {0}, true).ci("num_splits", {2}, true);
    parts = n.run("split", {{"fp32", {2}}, {"fp32", {2}}});
    expectValues(parts[1], {2}, {2, 3});
    OneOp st;
    // The new axis comes last, so the inputs interleave: {1, 3} are the first elements and {2, 4}
    // the second ones.
    st.tuple("values", "fp32", {{2}, {2}}, {{1, 2}, {3, 4}}).ci("axis", {1}, true);
    expectValues(st.run1("stack", {"fp32", {2, 2}}), {2, 2}, {1, 3, 2, 4});
    OneOp t;
    t.in("x", "fp32", {1, 2}, {1, 2}).ci("reps", {2, 2});
    expectValues(t.run1("tile", {"fp32", {2, 4}}), {2, 4}, {1, 2, 1, 2, 1, 2, 1, 2});
    OneOp r;
    r.in("x", "fp32", {2, 3}, iota(6)).ci("axes", {1});
    expectValues(r.run1("reverse", {"fp32", {2, 3}}), {2, 3}, {2, 1, 0, 5, 4, 3});
}

TEST(LayoutOps, PadConstantReflectReplicate) {
    struct Case {
        const char* mode;
        std::vector<float> want;
    };
    // Two elements go before the row {1, 2, 3} and one after. Reflect mirrors around the edge
    // without repeating it, giving 3, 2 in front and 2 behind; replicate repeats the edge itself.
    const Case cases[] = {
        {"constant", {9, 9, 1, 2, 3, 9}},
        {"reflect", {3, 2, 1, 2, 3, 2}},
        {"replicate", {1, 1, 1, 2, 3, 3}},
    };
    for (const auto& c : cases) {
        OneOp p;
        p.in("x", "fp32", {1, 3}, {1, 2, 3}).ci("pad", {2, 1}).cs("mode", c.mode).cscalar("constant_val", 9);
        expectValues(p.run1("pad", {"fp32", {1, 6}}), {1, 6}, c.want);
    }
    OneOp bad;
    // Since the edge is not repeated, a row of three can reflect at most two elements, so a pad of
    // 3 has to fail.
    bad.in("x", "fp32", {1, 3}, {1, 2, 3}).ci("pad", {3, 0}).cs("mode", "reflect");
    EXPECT_THROW(bad.run1("pad", {"fp32", {1, 6}}), ml::MLModelError);
}

TEST(LayoutOps, SliceByIndexWithMasksAndNegativeStrides) {
    struct Case {
        std::vector<std::int32_t> begin, end, stride;
        std::vector<bool> beginMask, endMask, squeezeMask;
        std::vector<std::int64_t> shape;
        std::vector<float> want;
    };
    // x = [[0..4], [5..9]]
    const Case cases[] = {
        {{0, 1}, {2, 4}, {1, 1}, {false, false}, {false, false}, {false, false}, {2, 3}, {1, 2, 3, 6, 7, 8}},
        {{0, -1}, {2, 0}, {1, -1}, {false, false}, {false, true}, {false, false}, {2, 5}, {4, 3, 2, 1, 0, 9, 8, 7, 6, 5}},
        {{1, 0}, {0, 5}, {1, 2}, {false, true}, {false, false}, {true, false}, {3}, {5, 7, 9}},
        {{0, 3}, {2, 99}, {1, 1}, {true, false}, {false, false}, {false, false}, {2, 2}, {3, 4, 8, 9}},
        {{0, 4}, {2, -6}, {1, -2}, {false, false}, {false, false}, {false, false}, {2, 3}, {4, 2, 0, 9, 7, 5}},
    };
    for (const auto& c : cases) {
        OneOp s;
        s.in("x", "fp32", {2, 5}, iota(10)).ci("begin", c.begin).ci("end", c.end).ci("stride", c.stride);
        s.cbs("begin_mask", c.beginMask).cbs("end_mask", c.endMask).cbs("squeeze_mask", c.squeezeMask);
        expectValues(s.run1("slice_by_index", {"fp32", c.shape}), c.shape, c.want);
    }
    OneOp z;
    // A size of -1 means everything up to the end: begin -2 is index 3, which leaves two elements
    // of row 1, 8 and 9.
    z.in("x", "fp32", {2, 5}, iota(10)).ci("begin", {1, -2}).ci("size", {1, -1});
    expectValues(z.run1("slice_by_size", {"fp32", {1, 2}}), {1, 2}, {8, 9});
}

TEST(LayoutOps, SlidingWindows) {
    OneOp s;
    // There are (6 - 3) / 2 + 1 = 2 windows, starting at 0 and 2. They overlap at element 2, and
    // element 5 is left out because no full window reaches it.
    s.in("x", "fp32", {1, 6}, iota(6)).ci("axis", {1}, true).ci("size", {3}, true).ci("stride", {2}, true);
    expectValues(s.run1("sliding_windows", {"fp32", {1, 2, 3}}), {1, 2, 3}, {0, 1, 2, 2, 3, 4});
}

TEST(GatherOps, AlongAxisNdScatterAndOneHot) {
    OneOp a;
    // Each index picks within its own row: row 0 takes columns 2 and 0, giving 3 and 1, and row 1
    // takes column 1 twice.
    a.in("x", "fp32", {2, 3}, {1, 2, 3, 4, 5, 6}).in("indices", "int32", {2, 2}, {2, 0, 1, 1}).ci("axis", {1}, true);
    expectValues(a.run1("gather_along_axis", {"fp32", {2, 2}}), {2, 2}, {3, 1, 5, 5});
    OneOp n;
    // Each index pair fixes the first two dims and the last is copied whole: {1, 0} starts at 4
    // and gives 4, 5, while {0, 1} gives 2, 3.
    n.in("x", "fp32", {2, 2, 2}, iota(8)).in("indices", "int32", {2, 2}, {1, 0, 0, 1});
    expectValues(n.run1("gather_nd", {"fp32", {2, 2}}), {2, 2}, {4, 5, 2, 3});
    OneOp s;
    // Update row 0 is added to data row 2, giving 1 + 5 and 1 + 6, and update row 1 to data row 0.
    // Row 1 is not named and keeps its ones.
    s.in("data", "fp32", {3, 2}, {1, 1, 1, 1, 1, 1}).in("indices", "int32", {2}, {2, 0}).in("updates", "fp32", {2, 2}, {5, 6, 7, 8});
    s.ci("axis", {0}, true).cs("mode", "add");
    expectValues(s.run1("scatter", {"fp32", {3, 2}}), {3, 2}, {8, 9, 1, 1, 6, 7});
    OneOp u;
    u.in("data", "fp32", {3}, {0, 0, 0}).in("indices", "int32", {3}, {2, 0, 9}).in("updates", "fp32", {3}, {4, 5, 6});
    u.ci("axis", {0}, true).cs("mode", "update");
    expectValues(u.run1("scatter_along_axis", {"fp32", {3}}), {3}, {5, 0, 4});  // index 9 is skipped
    OneOp o;
    // Index 5 lies outside the vector of 3, so its row holds only the off value and no error is
    // raised.
    o.in("indices", "int32", {3}, {0, 2, 5}).ci("one_hot_vector_size", {3}, true).ci("axis", {-1}, true);
    o.cscalar("on_value", 1).cscalar("off_value", 0);
    expectValues(o.run1("one_hot", {"fp32", {3, 3}}), {3, 3}, {1, 0, 0, 0, 0, 1, 0, 0, 0});
}

TEST(CreationOps, FillRangeCumsumBandPart) {
    OneOp f;
    f.in("shape", "int32", {2}, {2, 3}).cscalar("value", 1.5f);
    expectValues(f.run1("fill", {"fp32", {2, 3}}), {2, 3}, std::vector<float>(6, 1.5f));
    OneOp fl("ios16");
    // The reference gives only the shape. Its values are ignored, and the result is int32 like the
    // fill value.
    fl.in("ref_tensor", "fp32", {4}, iota(4)).ci("value", {7}, true);
    expectValues(fl.run1("fill_like", {"int32", {4}}), {4}, {7, 7, 7, 7});
    // The output length depends on the input values.
    OneOp r;
    r.in("start", "int32", {}, {2}).in("end", "int32", {}, {9}).in("step", "int32", {}, {3});
    expectValues(r.run1("range_1d", {"int32", {-1}}), {3}, {2, 5, 8});
    OneOp rf;
    // The end is excluded when counting down too, so 0 is missing. Multiples of 0.25 are exact in
    // binary, so rounding cannot add or drop an element.
    rf.in("start", "fp32", {}, {1}).in("end", "fp32", {}, {0}).in("step", "fp32", {}, {-0.25f});
    expectValues(rf.run1("range_1d", {"fp32", {-1}}), {4}, {1, 0.75f, 0.5f, 0.25f});
    OneOp c;
    // Reversed and exclusive, each element becomes the sum of those to its right: {1, 2, 3} gives
    // {2 + 3, 3, 0}.
    c.in("x", "fp32", {2, 3}, {1, 2, 3, 4, 5, 6}).ci("axis", {1}, true).cb("exclusive", true).cb("reverse", true);
    expectValues(c.run1("cumsum", {"fp32", {2, 3}}), {2, 3}, {5, 3, 0, 11, 6, 0});
    OneOp b;
    // A lower of 0 keeps nothing below the diagonal and an upper of 1 keeps one band above it.
    b.in("x", "fp32", {3, 3}, std::vector<float>(9, 1)).ci("lower", {0}, true).ci("upper", {1}, true);
    expectValues(b.run1("band_part", {"fp32", {3, 3}}), {3, 3}, {1, 1, 0, 0, 1, 1, 0, 0, 1});
}

TEST(SortOps, TopkAndArgsort) {
    OneOp t;
    t.in("x", "fp32", {2, 4}, {3, 1, 4, 1, 5, 9, 2, 6}).ci("k", {2}, true).ci("axis", {-1}, true);
    // Values come largest first, and the second output holds their positions along the axis: in
    // row 0, 4 is at 2 and 3 is at 0.
    auto r = t.run("topk", {{"fp32", {2, 2}}, {"int32", {2, 2}}});
    expectValues(r[0], {2, 2}, {4, 3, 9, 6});
    expectValues(r[1], {2, 2}, {2, 0, 1, 3});
    OneOp a;
    a.in("x", "fp32", {5}, {3, 1, 4, 1, 5}).ci("axis", {0}, true).cb("ascending", true);
    expectValues(a.run1("argsort", {"int32", {5}}), {5}, {1, 3, 0, 2, 4});  // ties keep index order
    OneOp d;
    d.in("x", "fp32", {3}, {2, 7, 5});
    expectValues(d.run1("argsort", {"int32", {3}}), {3}, {1, 2, 0});  // descending by default
}

TEST(ReductionOps, EveryReductionWithAxesAndKeepDims) {
    const std::vector<float> x = {1, -2, 3, 4, 0.5f, 2};  // [2, 3]
    struct Case {
        const char* op;
        std::vector<float> want;  // over axis 1
    };
    // The rows are {1, -2, 3} and {4, 0.5, 2}. The negative element tells the L1 norm, 1 + 2 + 3 =
    // 6, from the plain sum, 2. The second row's squares add up to 16 + 0.25 + 4 = 20.25, whose
    // root is 4.5.
    const Case cases[] = {
        {"reduce_sum", {2, 6.5f}},
        {"reduce_mean", {2.0f / 3, 6.5f / 3}},
        {"reduce_max", {3, 4}},
        {"reduce_min", {-2, 0.5f}},
        {"reduce_prod", {-6, 4}},
        {"reduce_sum_square", {14, 20.25f}},
        {"reduce_l1_norm", {6, 6.5f}},
        {"reduce_l2_norm", {std::sqrt(14.0f), 4.5f}},
        {"reduce_log_sum_exp", {std::log(std::exp(1.0f) + std::exp(-2.0f) + std::exp(3.0f)),
                                std::log(std::exp(4.0f) + std::exp(0.5f) + std::exp(2.0f))}},
    };
    for (const auto& c : cases) {
        OneOp t;
        t.in("x", "fp32", {2, 3}, x).ci("axes", {-1}).cb("keep_dims", true);
        expectValues(t.run1(c.op, {"fp32", {2, 1}}), {2, 1}, c.want, 1e-5);
    }
    // Non-adjacent axes of a [2, 2, 2] tensor, removed.
    OneOp n;
    // An element's position is 4a + 2b + c. Summing over a and c with b = 0 takes 0, 1, 4 and 5,
    // so the summed elements are not one contiguous run.
    n.in("x", "fp32", {2, 2, 2}, iota(8)).ci("axes", {0, 2});
    expectValues(n.run1("reduce_sum", {"fp32", {2}}), {2}, {0 + 1 + 4 + 5, 2 + 3 + 6 + 7});
    OneOp all;
    // With no axes every dimension is reduced. The scalar result is compared as shape {1}.
    all.in("x", "int32", {2, 2}, {1, 2, 3, 4});
    expectValues(all.run1("reduce_sum", {"int32", {}}), {1}, {10});
    OneOp amin;
    // The minimum -1 occurs at 1 and 2, and the first position wins.
    amin.in("x", "fp32", {4}, {3, -1, -1, 2}).ci("axis", {0}, true);
    expectValues(amin.run1("reduce_argmin", {"int32", {}}), {1}, {1});
}

TEST(NormalizationOps, LayerBatchInstanceAndL2) {
    OneOp l;
    // Row {1, 3} has mean 2 and deviation 1, so it normalises to {-1, 1}. Gamma and beta then
    // apply per element: -1 * 2 + 0 = -2 and 1 * 1 + 1 = 2. Epsilon is 0 so that the hand-worked
    // numbers hold.
    l.in("x", "fp32", {2, 2}, {1, 3, 2, 4}).ci("axes", {-1}).cf("gamma", "fp32", {2}, {2, 1}).cf("beta", "fp32", {2}, {0, 1});
    l.cscalar("epsilon", 0);
    expectValues(l.run1("layer_norm", {"fp32", {2, 2}}), {2, 2}, {-2, 2, -2, 2}, 1e-5);
    OneOp b;
    // The statistics are given per channel, not computed from x. Channel 0 maps 2 to (2 - 1) /
    // sqrt(4) * 2 + 0 = 1, and channel 1 maps 4 to (4 - 3) / 1 * 1 + 10 = 11.
    b.in("x", "fp32", {1, 2, 2}, {1, 2, 3, 4}).cf("mean", "fp32", {2}, {1, 3}).cf("variance", "fp32", {2}, {4, 1});
    b.cf("gamma", "fp32", {2}, {2, 1}).cf("beta", "fp32", {2}, {0, 10}).cscalar("epsilon", 0);
    expectValues(b.run1("batch_norm", {"fp32", {1, 2, 2}}), {1, 2, 2}, {0, 1, 10, 11}, 1e-5);
    OneOp i;
    i.in("x", "fp32", {1, 1, 4}, {1, 2, 3, 4}).cscalar("epsilon", 0);
    // The mean is 2.5 and the squared distances add up to 5. Dividing by 4, not 3, gives the
    // variance 1.25.
    const float sd = std::sqrt(1.25f);
    expectValues(i.run1("instance_norm", {"fp32", {1, 1, 4}}), {1, 1, 4}, {-1.5f / sd, -0.5f / sd, 0.5f / sd, 1.5f / sd}, 1e-5);
    OneOp n;
    n.in("x", "fp32", {1, 1, 1, 2}, {3, 4}).cscalar("epsilon", 0);
    expectValues(n.run1("l2_norm", {"fp32", {1, 1, 1, 2}}), {1, 1, 1, 2}, {0.6f, 0.8f}, 1e-6);
}

TEST(LinearAlgebraOps, EinsumBothFamilies) {
    // chw,whr->chr with C=1, H=2, W=2, R=1
    OneOp t;
    t.tuple("values", "fp32", {{1, 2, 2}, {2, 2, 1}}, {{1, 2, 3, 4}, {10, 20, 30, 40}}).cs("equation", "chw,whr->chr");
    // out[0,h,0] = sum_w x[0,h,w] * y[w,h,0]: h=0: 1*10 + 2*30 = 70; h=1: 3*20 + 4*40 = 220
    expectValues(t.run1("einsum", {"fp32", {1, 2, 1}}), {1, 2, 1}, {70, 220});
    OneOp r;
    // Here c is a batch dim shared by both inputs and d is summed. With a, b and e of size 1 this
    // is the sum worked out above, so the result is the same 70 and 220.
    r.tuple("values", "fp32", {{1, 1, 2, 2}, {1, 2, 2, 1}}, {{1, 2, 3, 4}, {10, 20, 30, 40}}).cs("equation", "abcd,adce->abce");
    expectValues(r.run1("einsum", {"fp32", {1, 1, 2, 1}}), {1, 1, 2, 1}, {70, 220});
}

TEST(LinearAlgebraOps, LinearWithoutBiasAndBatchedRows) {
    OneOp t;
    // The weight has one row per output: the first copies x0 and the second adds x1 + x2. The row
    // {9, 10, 11} gives 9 and 21, and the leading dims pass through unchanged.
    t.in("x", "fp32", {2, 2, 3}, iota(12)).cf("weight", "fp32", {2, 3}, {1, 0, 0, 0, 1, 1});
    expectValues(t.run1("linear", {"fp32", {2, 2, 2}}), {2, 2, 2}, {0, 3, 3, 9, 6, 15, 9, 21});
}
