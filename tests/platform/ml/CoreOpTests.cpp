// Table tests of the core ops against values computed by hand.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "platform/accel/MatrixParallel.hpp"
#include "tests/platform/ml/OpTestSupport.hpp"

using optest::expectValues;
using optest::OneOp;

// y has no leading dimension, so its three values repeat for both rows of x. Each table row builds
// its own OneOp and must match the hand-computed result to within 1e-5.
TEST(ElementwiseOps, BinaryArithmeticBroadcasts) {
    struct Case {
        const char* op;
        std::vector<float> want;
    };
    // x [2, 3] with y [3]
    const std::vector<float> x = {1, -2, 3, 4, 5, -6}, y = {2, 3, -4};
    // The floor_div and mod rows belong together, since x = floor_div * y + mod must hold. For -2
    // and 3 the quotient rounds down to -1 and leaves 1; for 3 and -4 it is again -1 and leaves
    // -1. The negative exponent in pow gives 3^-4 = 1/81 and (-6)^-4 = 1/1296.
    const Case cases[] = {
        {"add", {3, 1, -1, 6, 8, -10}},
        {"sub", {-1, -5, 7, 2, 2, -2}},
        {"mul", {2, -6, -12, 8, 15, 24}},
        {"real_div", {0.5f, -2.0f / 3, -0.75f, 2, 5.0f / 3, 1.5f}},
        {"floor_div", {0, -1, -1, 2, 1, 1}},
        {"mod", {1, 1, -1, 0, 2, -2}},
        {"maximum", {2, 3, 3, 4, 5, -4}},
        {"minimum", {1, -2, -4, 2, 3, -6}},
        {"pow", {1, -8, 1.0f / 81, 16, 125, 1.0f / 1296}},
    };
    for (const auto& c : cases) {
        OneOp t;
        t.in("x", "fp32", {2, 3}, x).in("y", "fp32", {3}, y);
        expectValues(t.run1(c.op, {"fp32", {2, 3}}), {2, 3}, c.want, 1e-5);
    }
}

TEST(ElementwiseOps, IntegerDivisionFloorsAndModuloFollowsTheDivisor) {
    // The pairs cover all four sign combinations and a zero divisor. -7 / 2 = -3.5 floors to -4
    // and leaves -7 + 8 = 1, while 7 / -2 also floors to -4 and leaves 7 - 8 = -1. 5 by 0 is
    // expected to give 0 from both ops instead of trapping.
    const std::vector<float> x = {7, -7, 7, -7, 5}, y = {2, 2, -2, -2, 0};
    OneOp a;
    a.in("x", "int32", {5}, x).in("y", "int32", {5}, y);
    expectValues(a.run1("floor_div", {"int32", {5}}), {5}, {3, -4, -4, 3, 0});
    OneOp b;
    b.in("x", "int32", {5}, x).in("y", "int32", {5}, y);
    expectValues(b.run1("mod", {"int32", {5}}), {5}, {1, 1, -1, -1, 0});
}

TEST(ElementwiseOps, ComparisonsAndLogicalOpsGiveBooleans) {
    OneOp t;
    t.in("x", "fp32", {4}, {1, 2, 3, 4}).in("y", "fp32", {1}, {2.5f});
    const auto r = t.run1("greater", {"bool", {4}});
    // A result declared as bool reaches the caller as an Int32 array of zeros and ones, so the
    // array type is checked apart from the values.
    EXPECT_EQ(r.dataType(), ml::MLMultiArrayDataType::Int32);
    expectValues(r, {4}, {0, 0, 1, 1});
    OneOp l;
    l.in("x", "bool", {4}, {0, 1, 0, 1}).in("y", "bool", {4}, {0, 0, 1, 1});
    expectValues(l.run1("logical_xor", {"bool", {4}}), {4}, {0, 1, 1, 0});
}

TEST(ElementwiseOps, SelectBroadcastsItsThreeOperands) {
    OneOp t;
    // Each operand stretches along a different dimension: cond repeats across the columns and b
    // down the rows. Row 0 has condition 1 and comes from a, row 1 has condition 0 and comes from
    // b.
    t.in("cond", "bool", {2, 1}, {1, 0}).in("a", "fp32", {2, 3}, {1, 2, 3, 4, 5, 6}).in("b", "fp32", {3}, {-1, -2, -3});
    expectValues(t.run1("select", {"fp32", {2, 3}}), {2, 3}, {1, 2, 3, -1, -2, -3});
}

// A condition constant along the trailing dims picks whole rows (a cache row
// chosen by a one-hot mask): rows of a dense operand and of one broadcast
// within the row must both come out element for element.
TEST(ElementwiseOps, SelectOfWholeRowsTakesEachRowFromTheChosenOperand) {
    constexpr std::int64_t L = 5, H = 4, D = 20;
    const std::vector<float> cond = {0, 1, 0, 0, 1};
    // With H heads, a is dense within a row; with one head, the same D values serve all four heads
    // of the result.
    for (const std::int64_t aHeads : {H, std::int64_t{1}}) {
        SCOPED_TRACE("a heads " + std::to_string(aHeads));
        std::vector<float> a(static_cast<std::size_t>(aHeads * D)), b(static_cast<std::size_t>(L * H * D)), want;
        // a counts up from 1000 and b counts down from 0, so a wrong value in the result tells
        // both which operand it came from and at which index.
        for (std::size_t i = 0; i < a.size(); ++i) a[i] = 1000.0f + static_cast<float>(i);
        for (std::size_t i = 0; i < b.size(); ++i) b[i] = -static_cast<float>(i);
        // The expected result is built in row-major order, the order in which push_back must meet
        // the elements. a has no index l because its second dimension is 1. At l = 1, h = 2, d = 3
        // the dense a gives element 43, that is 1043, and the one-head a gives element 3, that is
        // 1003; at l = 0 the same h and d take b[43] = -43.
        for (std::int64_t l = 0; l < L; ++l)
            for (std::int64_t h = 0; h < H; ++h)
                for (std::int64_t d = 0; d < D; ++d)
                    want.push_back(cond[static_cast<std::size_t>(l)] != 0 ? a[static_cast<std::size_t>((aHeads == 1 ? 0 : h) * D + d)]
                                                                          : b[static_cast<std::size_t>((l * H + h) * D + d)]);
        OneOp t;
        t.in("cond", "bool", {1, L, 1, 1}, cond).in("a", "fp32", {1, 1, aHeads, D}, a).in("b", "fp32", {1, L, H, D}, b);
        expectValues(t.run1("select", {"fp32", {1, L, H, D}}), {1, L, H, D}, want);
    }
}

TEST(UnaryOps, ActivationsMatchTheirDefinitions) {
    const std::vector<float> x = {-2, -0.5f, 0, 0.5f, 3};
    // Evaluates a reference formula in double for each x and narrows only the final result to
    // float, so rounding inside the formula does not add to the error measured against the op.
    auto each = [&](auto f) {
        std::vector<float> r;
        for (float v : x) r.push_back(static_cast<float>(f(double(v))));
        return r;
    };
    auto sig = [](double v) { return 1 / (1 + std::exp(-v)); };
    struct Case {
        const char* op;
        std::vector<float> want;
        // Empty for ops that take no mode; the loop below then leaves the argument out entirely
        // instead of passing an empty string.
        std::string mode;
    };
    // The three gelu rows share an op name and differ only in mode: the exact form with erf, the
    // tanh approximation and the sigmoid approximation. The approximations are compared with their
    // own formulas, not with the exact gelu, from which they differ by more than the 1e-5
    // tolerance.
    const Case cases[] = {
        {"relu", {0, 0, 0, 0.5f, 3}, ""},
        {"sigmoid", each(sig), ""},
        {"silu", each([&](double v) { return v * sig(v); }), ""},
        {"softplus", each([](double v) { return std::log1p(std::exp(v)); }), ""},
        {"tanh", each([](double v) { return std::tanh(v); }), ""},
        {"erf", each([](double v) { return std::erf(v); }), ""},
        {"gelu", each([](double v) { return 0.5 * v * (1 + std::erf(v / std::sqrt(2.0))); }), "EXACT"},
        {"gelu", each([](double v) { return 0.5 * v * (1 + std::tanh(std::sqrt(2 / M_PI) * (v + 0.044715 * v * v * v))); }),
         "TANH_APPROXIMATION"},
        {"gelu", each([&](double v) { return v * sig(1.702 * v); }), "SIGMOID_APPROXIMATION"},
        {"relu6", {0, 0, 0, 0.5f, 3}, ""},
        {"softsign", each([](double v) { return v / (1 + std::fabs(v)); }), ""},
    };
    for (const auto& c : cases) {
        OneOp t;
        t.in("x", "fp32", {5}, x);
        if (!c.mode.empty()) t.cs("mode", c.mode);
        expectValues(t.run1(c.op, {"fp32", {5}}), {5}, c.want, 1e-5);
    }
}

TEST(UnaryOps, ClipRoundAndEpsilonOps) {
    OneOp c;
    // alpha is the lower bound and beta the upper: -3 rises to 0, 9 drops to 1, and the values
    // between pass unchanged.
    c.in("x", "fp32", {4}, {-3, 0.2f, 0.7f, 9}).cscalar("alpha", 0).cscalar("beta", 1);
    expectValues(c.run1("clip", {"fp32", {4}}), {4}, {0, 0.2f, 0.7f, 1});
    OneOp r;
    // The first three values are ties and go to the even neighbour: 0.5 to 0, 1.5 to 2 and -2.5 to
    // -2. Rounding halves away from zero would give 1, 2 and -3.
    r.in("x", "fp32", {4}, {0.5f, 1.5f, -2.5f, 2.6f});
    expectValues(r.run1("round", {"fp32", {4}}), {4}, {0, 2, -2, 3});
    OneOp l;
    // epsilon is added to x before the logarithm, so an input of 0 gives log(0.001) and not minus
    // infinity.
    l.in("x", "fp32", {2}, {1, 0}).cscalar("epsilon", 1e-3f);
    expectValues(l.run1("log", {"fp32", {2}}), {2}, {std::log(1.001f), std::log(1e-3f)}, 1e-5);
    OneOp q;
    // Here too epsilon goes in under the root: 4 becomes 1 / sqrt(4 + 1), and 0 becomes 1 /
    // sqrt(1) = 1 where a plain reciprocal root would be infinite.
    q.in("x", "fp32", {2}, {4, 0}).cscalar("epsilon", 1);
    expectValues(q.run1("rsqrt", {"fp32", {2}}), {2}, {1 / std::sqrt(5.0f), 1});
}

TEST(UnaryOps, CastTruncatesTowardZeroAndWrapsNarrowIntegers) {
    OneOp t;
    t.in("x", "fp32", {5}, {1.9f, -1.9f, 300, 0, -0.2f}).cs("dtype", "int32");
    expectValues(t.run1("cast", {"int32", {5}}), {5}, {1, -1, 300, 0, 0});
    OneOp u;
    // Values outside 0 to 255 keep their low eight bits and do not saturate: 300 - 256 = 44, and
    // -1 becomes 255.
    u.in("x", "int32", {3}, {300, -1, 5}).cs("dtype", "uint8");
    expectValues(u.run1("cast", {"uint8", {3}}), {3}, {44, 255, 5});
    OneOp b;
    // A cast to bool tests for nonzero. -0.5 must give 1, which it would not if it were first
    // truncated to the integer 0.
    b.in("x", "fp32", {3}, {0, 2, -0.5f}).cs("dtype", "bool");
    expectValues(b.run1("cast", {"bool", {3}}), {3}, {0, 1, 1});
    OneOp h;
    h.in("x", "int32", {2}, {3, -4}).cs("dtype", "fp16");
    const auto r = h.run1("cast", {"fp16", {2}});
    EXPECT_EQ(r.dataType(), ml::MLMultiArrayDataType::Float16);
    expectValues(r, {2}, {3, -4});
}

TEST(LayoutOps, ReshapeInfersAndCopiesDims) {
    // A 0 copies the dim at the same index before ios17 and at the same distance from the end from ios17 on.
    OneOp t("ios16");
    // Under ios16 the 0 at index 0 copies the input's dim 0, which is 2, and -1 is inferred as 24
    // / 2 = 12.
    t.in("x", "fp32", {2, 3, 4}, std::vector<float>(24, 1)).ci("shape", {0, -1});
    EXPECT_EQ(t.run1("reshape", {"fp32", {2, 12}}).shape(), (std::vector<std::int64_t>{2, 12}));
    OneOp r("ios17");
    // Under ios17 the same 0 stands second from the end, so it copies the input's second last dim,
    // 3, and -1 becomes 24 / 3 = 8.
    r.in("x", "fp32", {2, 3, 4}, std::vector<float>(24, 1)).ci("shape", {0, -1});
    EXPECT_EQ(r.run1("reshape", {"fp32", {3, 8}}).shape(), (std::vector<std::int64_t>{3, 8}));
    OneOp bad;
    // Six elements cannot be divided into rows of 4, so no whole number fits the -1 and the op
    // must throw.
    bad.in("x", "fp32", {2, 3}, std::vector<float>(6, 1)).ci("shape", {4, -1});
    EXPECT_THROW(bad.run1("reshape", {"fp32", {4, -1}}), ml::MLModelError);
}

TEST(LayoutOps, TransposeAndConcat) {
    OneOp t;
    // perm[d] names the input dim that becomes dim d of the result, so the result reads the input
    // column by column: 1, 4, then 2, 5, then 3, 6.
    t.in("x", "fp32", {2, 3}, {1, 2, 3, 4, 5, 6}).ci("perm", {1, 0});
    expectValues(t.run1("transpose", {"fp32", {3, 2}}), {3, 2}, {1, 4, 2, 5, 3, 6});
    // Moving dims of size 1 only (the result shares the input's memory), and a
    // permutation among unit dims that still moves the others.
    OneOp heads;
    heads.in("x", "fp32", {1, 1, 2, 3}, {1, 2, 3, 4, 5, 6}).ci("perm", {0, 2, 1, 3});
    expectValues(heads.run1("transpose", {"fp32", {1, 2, 1, 3}}), {1, 2, 1, 3}, {1, 2, 3, 4, 5, 6});
    OneOp moved;
    moved.in("x", "fp32", {2, 1, 3}, {1, 2, 3, 4, 5, 6}).ci("perm", {2, 1, 0});
    expectValues(moved.run1("transpose", {"fp32", {3, 1, 2}}), {3, 1, 2}, {1, 4, 2, 5, 3, 6});
    {
        // The shared memory is not written by a later op whose input dies there.
        OneOp shared;
        auto& w = shared.writer();
        // Adding 0 makes x an intermediate value of the graph with the contents of the input, so
        // the transpose and the later add both work on a result that an op produced.
        auto x = w.op("add", {{"x", w.input("in", "fp32", {1, 3})}, {"y", w.scalar(0)}}, "fp32", {1, 3});
        auto moved3 = w.op("transpose", {{"x", x}, {"perm", w.ints({1, 0})}}, "fp32", {3, 1});
        // This is the last op to read x, while moved3 still needs the same three values for the
        // output below. If the sum were written over x in place, "moved" would come out as 2, 3, 4
        // and not 1, 2, 3.
        auto bumped = w.op("add", {{"x", x}, {"y", w.scalar(1)}}, "fp32", {1, 3}, "bumped");
        w.output(w.op("add", {{"x", moved3}, {"y", w.scalar(0)}}, "fp32", {3, 1}, "moved"));
        w.output(bumped);
        testsupport::TempDirectory dir;
        const ml::MLModel model = ml::MLModel::load(w.write(dir / "m.mlmodelc"));
        const auto out = model.prediction(ml::MLDictionaryFeatureProvider({{"in", optest::array({1, 3}, {1, 2, 3})}}));
        expectValues(*out.multiArray("moved"), {3, 1}, {1, 2, 3});
        expectValues(*out.multiArray("bumped"), {1, 3}, {2, 3, 4});
    }
    OneOp c;
    // Joining along axis 1 has to weave the two blocks together row by row: 1 with 3, 4 and then 2
    // with 5, 6.
    c.tuple("values", "fp32", {{2, 1}, {2, 2}}, {{1, 2}, {3, 4, 5, 6}}).ci("axis", {1}, true);
    expectValues(c.run1("concat", {"fp32", {2, 3}}), {2, 3}, {1, 3, 4, 2, 5, 6});
    OneOp i;
    // With interleave the inputs take turns along the axis, giving 1, 3, 2, 4 where a plain concat
    // gives 1, 2, 3, 4.
    i.tuple("values", "fp32", {{2}, {2}}, {{1, 2}, {3, 4}}).ci("axis", {0}, true).cb("interleave", true);
    expectValues(i.run1("concat", {"fp32", {4}}), {4}, {1, 3, 2, 4});
}

TEST(LayoutOps, TransposesMatchTheirDefinition) {
    // Swapping the two innermost dims goes through register tiles of 16 x 16
    // (edges of every size, batches, int32 bits); whole rows of a few
    // elements are copied in runs, or in blocks of 16 where the source runs
    // along the dim swapped in; on one thread and on the pool.
    struct Case {
        std::vector<std::int64_t> shape;
        std::vector<std::int32_t> perm;
        const char* dtype;
    };
    // Dims that are not multiples of 16 leave partial tiles: 37 = 2 * 16 + 5, 21 = 16 + 5 and 188
    // = 11 * 16 + 12. The 8 x 8 case is smaller than a single tile.
    const Case cases[] = {
        {{8, 8}, {1, 0}, "fp32"},        {{37, 21}, {1, 0}, "fp32"},        {{188, 1024}, {1, 0}, "fp32"},
        {{1024, 188}, {1, 0}, "int32"},  {{3, 19, 24}, {0, 2, 1}, "fp32"},  {{2, 3, 17, 40}, {0, 1, 3, 2}, "int32"},
        {{9, 33, 16}, {2, 0, 1}, "fp32"}, {{16, 5, 20}, {2, 1, 0}, "fp32"},
        // Whole short rows moved (runs along the second last dim, split over the pool mid-run).
        {{6, 40, 16}, {1, 0, 2}, "fp32"},  {{3, 7, 5, 3}, {0, 2, 1, 3}, "int32"}, {{256, 188, 16}, {1, 0, 2}, "fp32"},
        {{2, 20, 37, 5}, {0, 2, 1, 3}, "int32"},
    };
    for (const auto& c : cases)
        for (const std::size_t threads : {std::size_t{1}, std::size_t{0}}) {
            platform::accel::setMaxParallelism(threads);
            const int r = static_cast<int>(c.shape.size());
            std::int64_t n = 1;
            for (auto d : c.shape) n *= d;
            std::vector<float> x(static_cast<std::size_t>(n));
            // Both patterns are exact in float, so the comparison needs no tolerance for rounding.
            // The int32 values stay between -4000 and 5972; the fp32 values rise by 0.25 for each
            // element and never repeat, so a misplaced element shows up.
            for (std::int64_t i = 0; i < n; ++i) x[static_cast<std::size_t>(i)] = std::string(c.dtype) == "int32" ? static_cast<float>(i % 9973 - 4000) : static_cast<float>(i) * 0.25f - 3.0f;
            std::vector<std::int64_t> outShape;
            for (auto p : c.perm) outShape.push_back(c.shape[static_cast<std::size_t>(p)]);
            // Element out[o] = x[source index]: walk the result's indices.
            std::vector<float> want(static_cast<std::size_t>(n));
            std::vector<std::int64_t> idx(static_cast<std::size_t>(r), 0), inStride(static_cast<std::size_t>(r), 1);
            // Row-major strides of the input, built from the innermost dim outward. Shape {3, 7,
            // 5, 3} gives 105, 15, 3, 1.
            for (int d = r - 2; d >= 0; --d) inStride[static_cast<std::size_t>(d)] = inStride[static_cast<std::size_t>(d + 1)] * c.shape[static_cast<std::size_t>(d + 1)];
            for (std::int64_t o = 0; o < n; ++o) {
                std::int64_t src = 0;
                // Moving one step along result dim d is a step along input dim perm[d], so the
                // stride is looked up through perm while the index is not.
                for (int d = 0; d < r; ++d) src += idx[static_cast<std::size_t>(d)] * inStride[static_cast<std::size_t>(c.perm[static_cast<std::size_t>(d)])];
                want[static_cast<std::size_t>(o)] = x[static_cast<std::size_t>(src)];
                // Advances idx like an odometer: the last index goes up by one, and an index that
                // reaches its dim's size returns to 0 and carries into the one before it. The
                // carry stops at the first index that does not wrap.
                for (int d = r - 1; d >= 0 && ++idx[static_cast<std::size_t>(d)] == outShape[static_cast<std::size_t>(d)]; --d) idx[static_cast<std::size_t>(d)] = 0;
            }
            OneOp t;
            t.in("x", c.dtype, c.shape, x).ci("perm", c.perm);
            SCOPED_TRACE(::testing::Message() << c.shape.size() << "-dim case of " << n << " elements, threads " << threads);
            expectValues(t.run1("transpose", {c.dtype, outShape}), outShape, want);
        }
    platform::accel::setMaxParallelism(0);
}

TEST(GatherOps, GatherRowsWithNegativeAndOutOfRangeIndices) {
    OneOp t;
    t.in("x", "fp32", {3, 2}, {1, 2, 3, 4, 5, 6}).in("indices", "int32", {4}, {2, 0, -1, 7}).ci("axis", {0}, true);
    // -1 wraps to the last row; 7 is out of range and yields zeros.
    expectValues(t.run1("gather", {"fp32", {4, 2}}), {4, 2}, {5, 6, 1, 2, 5, 6, 0, 0});
}

TEST(LinearAlgebraOps, MatmulWithTransposeAndBatchBroadcast) {
    // x [2, 1, 2, 3] . y^T where y [1, 2, 3] -> [2, 1, 2, 2]... y is [2, 3] with transpose_y.
    OneOp t;
    // y is turned into [3, 2] and used for both batches of x. Its rows therefore act as columns:
    // the first row of x gives 1 + 3 = 4 and 2, the second 4 + 6 = 10 and 5.
    t.in("x", "fp32", {2, 2, 3}, {1, 2, 3, 4, 5, 6, -1, 0, 1, 2, 2, 2})
        .in("y", "fp32", {2, 3}, {1, 0, 1, 0, 1, 0})
        .cb("transpose_x", false)
        .cb("transpose_y", true);
    expectValues(t.run1("matmul", {"fp32", {2, 2, 2}}), {2, 2, 2}, {4, 2, 10, 5, 0, 0, 4, 2});
    OneOp v;
    // A one-dimensional x is multiplied as a row vector and that row dim is dropped from the
    // result, leaving shape {2}: 1 + 6 + 15 = 22 and 2 + 8 + 18 = 28.
    v.in("x", "fp32", {3}, {1, 2, 3}).in("y", "fp32", {3, 2}, {1, 2, 3, 4, 5, 6});
    expectValues(v.run1("matmul", {"fp32", {2}}), {2}, {22, 28});
}

namespace {

// Repeatable test data of both signs: element i is scale * sin(i * step). Using a different step
// for each tensor keeps inputs, weights and bias from following the same pattern.
std::vector<float> wave(std::size_t n, float step, float scale = 1.0f) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = scale * std::sin(static_cast<float>(i) * step);
    return v;
}

}  // namespace

// linear with float32 constant weights, from the fewest rows the packed
// panels serve up: edges of the 12 x 32 tiles, of the 256-deep blocks and
// the 1024-wide ones, with and without bias, against the double-precision
// product, and with the same bits on one thread and on all.
TEST(LinearAlgebraOps, LinearWithFloatWeightsMatchesOnEveryThreadCount) {
    // x has M rows of K values, the weight is [N, K] and the result is [M, N].
    struct Case {
        std::int64_t M, K, N;
        bool bias;
    };
    // The sizes fall just past the block edges: 61 = 5 * 12 + 1 rows, 33 = 32 + 1 and 1030 = 1024
    // + 6 columns, and a depth of 300 = 256 + 44. 1024 is exactly four full depth blocks.
    const Case cases[] = {{48, 16, 32, true}, {61, 17, 33, false}, {188, 300, 1030, true}, {100, 1024, 65, true}, {50, 64, 1000, false}};
    for (const auto& c : cases) {
        const auto shape = std::to_string(c.M) + "x" + std::to_string(c.K) + "x" + std::to_string(c.N);
        const auto x = wave(static_cast<std::size_t>(c.M * c.K), 0.37f), w = wave(static_cast<std::size_t>(c.N * c.K), 0.11f, 0.2f);
        const auto b = wave(static_cast<std::size_t>(c.N), 0.7f);
        // got[0] holds the single-threaded result and got[1] the one computed on all threads.
        std::vector<float> got[2];
        for (int split = 0; split < 2; ++split) {
            platform::accel::setMaxParallelism(split ? 0 : 1);
            OneOp t;
            t.in("x", "fp32", {c.M, c.K}, x).cf("weight", "fp32", {c.N, c.K}, w);
            if (c.bias) t.cf("bias", "fp32", {c.N}, b);
            const auto y = t.run1("linear", {"fp32", {c.M, c.N}});
            got[split].resize(static_cast<std::size_t>(y.count()));
            for (std::int64_t i = 0; i < y.count(); ++i) got[split][static_cast<std::size_t>(i)] = y[i];
        }
        platform::accel::setMaxParallelism(0);
        ASSERT_EQ(got[0].size(), static_cast<std::size_t>(c.M * c.N)) << shape;
        // Compares bytes, not values, so even a 0 against a -0 counts as a difference. Once this
        // holds, checking got[0] against the reference below covers both runs.
        ASSERT_EQ(std::memcmp(got[0].data(), got[1].data(), got[0].size() * sizeof(float)), 0) << shape;
        for (std::int64_t m = 0; m < c.M; ++m)
            for (std::int64_t n = 0; n < c.N; ++n) {
                double want = c.bias ? b[static_cast<std::size_t>(n)] : 0.0;
                for (std::int64_t k = 0; k < c.K; ++k)
                    want += double(x[static_cast<std::size_t>(m * c.K + k)]) * w[static_cast<std::size_t>(n * c.K + k)];
                // The tolerance grows with the expected value, and the added 1 keeps it at 1e-4 or
                // above where positive and negative terms cancel to nearly 0.
                ASSERT_NEAR(got[0][static_cast<std::size_t>(m * c.N + n)], want, 1e-4 * (std::fabs(want) + 1)) << shape << " at " << m << "," << n;
            }
    }
}

// A linear whose result only a silu reads runs as one step (the bands apply
// the silu): the bits of the two ops run one by one (the model that also
// returns the linear's result is not fused), on one thread and on all; the
// few-row kernels, the packed panels in one band and split over the pool.
TEST(LinearAlgebraOps, LinearThenSiluMatchesTheOpsRunOneByOne) {
    struct Case {
        std::int64_t M, K, N;
    };
    const Case cases[] = {{5, 256, 70}, {60, 300, 200}, {96, 256, 1030}};
    for (const auto& c : cases) {
        const auto shape = std::to_string(c.M) + "x" + std::to_string(c.K) + "x" + std::to_string(c.N);
        const auto x = wave(static_cast<std::size_t>(c.M * c.K), 0.37f, 3.0f), w = wave(static_cast<std::size_t>(c.N * c.K), 0.11f, 0.2f);
        const auto b = wave(static_cast<std::size_t>(c.N), 0.7f);
        std::vector<float> got[3];
        // Run 0 is the fused model on one thread, run 1 the fused model on all threads, and run 2
        // the unfused model on all threads. Comparing run 0 with each of the others ties all three
        // together.
        for (int run = 0; run < 3; ++run) {
            const bool alsoLinear = run == 2;
            platform::accel::setMaxParallelism(run == 0 ? 1 : 0);
            OneOp t;
            auto& mw = t.writer();
            auto h = mw.op("linear", {{"x", mw.input("in", "fp32", {c.M, c.K})}, {"weight", mw.constant("w", "fp32", {c.N, c.K}, w)},
                                      {"bias", mw.constant("b", "fp32", {c.N}, b)}},
                           "fp32", {c.M, c.N}, "h");
            mw.output(mw.op("silu", {{"x", h}}, "fp32", {c.M, c.N}, "y"));
            // Returning h gives it a second reader besides the silu, which is what keeps the two
            // ops separate in run 2.
            if (alsoLinear) mw.output(h);
            testsupport::TempDirectory dir;
            const ml::MLModel model = ml::MLModel::load(mw.write(dir / "m.mlmodelc"));
            const auto out = model.prediction(ml::MLDictionaryFeatureProvider({{"in", optest::array({c.M, c.K}, x)}}));
            const auto y = *out.multiArray("y");
            got[run].resize(static_cast<std::size_t>(y.count()));
            for (std::int64_t i = 0; i < y.count(); ++i) got[run][static_cast<std::size_t>(i)] = y[i];
        }
        platform::accel::setMaxParallelism(0);
        ASSERT_EQ(got[0].size(), static_cast<std::size_t>(c.M * c.N)) << shape;
        ASSERT_EQ(std::memcmp(got[0].data(), got[1].data(), got[0].size() * sizeof(float)), 0) << shape;
        ASSERT_EQ(std::memcmp(got[0].data(), got[2].data(), got[0].size() * sizeof(float)), 0) << shape;
        // The reference is computed only for every third row and every seventh column; the byte
        // comparisons above have already covered all elements of the three runs.
        for (std::int64_t m = 0; m < c.M; m += 3)
            for (std::int64_t n = 0; n < c.N; n += 7) {
                double v = b[static_cast<std::size_t>(n)];
                for (std::int64_t k = 0; k < c.K; ++k) v += double(x[static_cast<std::size_t>(m * c.K + k)]) * w[static_cast<std::size_t>(n * c.K + k)];
                const double want = v / (1.0 + std::exp(-v));
                ASSERT_NEAR(got[0][static_cast<std::size_t>(m * c.N + n)], want, 1e-4 * (std::fabs(want) + 1)) << shape << " at " << m << "," << n;
            }
    }
}

// The vector forms of sigmoid and silu over their whole range, enough
// values that they split over the pool.
TEST(UnaryOps, SigmoidAndSiluOverTheirRange) {
    std::vector<float> x(70001);
    // Spaces the points evenly from -90 to 90 with both ends included, which is why there is one
    // more point than the 70000 steps. The middle one, i = 35000, is exactly 0.
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = -90.0f + 180.0f * static_cast<float>(i) / 70000.0f;
    for (const char* op : {"sigmoid", "silu"}) {
        OneOp t;
        t.in("x", "fp32", {70001}, x);
        const auto y = t.run1(op, {"fp32", {70001}});
        const bool silu = std::string(op) == "silu";
        for (std::size_t i = 0; i < x.size(); ++i) {
            // The reference needs double: at v = -90 it computes exp(90), about 1.2e39, which is
            // past the largest float.
            const double v = x[i], s = 1.0 / (1.0 + std::exp(-v)), want = silu ? v * s : s;
            // The fixed 4e-36 takes over from the relative part once the expected value is below
            // 4e-30. Near -90 the sigmoid is about 8e-40, too small for a normal float, so a
            // result flushed to 0 there is accepted.
            ASSERT_NEAR(y[static_cast<std::int64_t>(i)], want, 1e-6 * std::fabs(want) + 4e-36) << op << " at " << v;
        }
    }
}

// layer_norm over contiguous rows (one axis, or the last two) and over an
// axis with elements after it, rows of odd lengths far from zero, against
// the double-precision form.
TEST(NormalizationOps, LayerNormRowsMatchTheReference) {
    struct Case {
        std::vector<std::int64_t> shape;
        std::vector<std::int32_t> axes;
    };
    // Negative axes count from the end. {4, 6, 3} over axis 1 is the case with elements after the
    // axis: R = 6 values per row, and inner = 3 rows interleaved in memory.
    const Case cases[] = {{{5, 1031}, {-1}}, {{3, 2, 20}, {-2, -1}}, {{4, 6, 3}, {1}}, {{2, 17}, {1}}};
    for (const auto& c : cases) {
        std::int64_t count = 1, R = 1, inner = 1;
        for (auto d : c.shape) count *= d;
        const int rank = static_cast<int>(c.shape.size());
        int last = -1;
        for (auto a : c.axes) {
            const int ax = a < 0 ? a + rank : a;
            last = std::max(last, ax);
            R *= c.shape[static_cast<std::size_t>(ax)];
        }
        // inner is the number of elements after the last normalized axis, and so the distance in
        // memory between neighbours in a row. It stays 1 when the axes reach the end of the shape.
        for (int i = last + 1; i < rank; ++i) inner *= c.shape[static_cast<std::size_t>(i)];
        auto x = wave(static_cast<std::size_t>(count), 0.53f, 4.0f);
        // The shift makes the mean far larger than the spread of at most 4 around it. A variance
        // taken as the mean of squares minus the squared mean would subtract two numbers near
        // 250000 and lose most of its digits in single precision.
        for (auto& v : x) v += 500.0f;
        // gamma and beta have one entry per position in a normalized row. With two axes they are
        // flattened, so {3, 2, 20} over the last two takes 40 of each.
        const auto gamma = wave(static_cast<std::size_t>(R), 0.3f, 0.5f), beta = wave(static_cast<std::size_t>(R), 0.9f, 0.1f);
        OneOp t;
        t.in("x", "fp32", c.shape, x).ci("axes", c.axes).cf("gamma", "fp32", {R}, gamma).cf("beta", "fp32", {R}, beta);
        t.cscalar("epsilon", 1e-5f);
        const auto y = t.run1("layer_norm", {"fp32", c.shape});
        for (std::int64_t p = 0; p < count / (R * inner); ++p)
            for (std::int64_t i = 0; i < inner; ++i) {
                // Maps position k of a row to its flat index, with p counting the groups before
                // the axes and i the offset after them. This relies on the normalized axes being
                // adjacent. For {4, 6, 3} over axis 1, p = 1, k = 2, i = 0 gives (6 + 2) * 3 = 24.
                const auto at = [&](std::int64_t k) { return static_cast<std::size_t>((p * R + k) * inner + i); };
                double mean = 0, var = 0;
                for (std::int64_t k = 0; k < R; ++k) mean += x[at(k)];
                mean /= static_cast<double>(R);
                for (std::int64_t k = 0; k < R; ++k) var += (x[at(k)] - mean) * (x[at(k)] - mean);
                // Divides by R and not by R - 1, the population form of the variance; epsilon is
                // then added under the root, not to it.
                var /= static_cast<double>(R);
                for (std::int64_t k = 0; k < R; ++k) {
                    const double want = (x[at(k)] - mean) / std::sqrt(var + 1e-5) * gamma[static_cast<std::size_t>(k)] + beta[static_cast<std::size_t>(k)];
                    ASSERT_NEAR(y[static_cast<std::int64_t>(at(k))], want, 1e-4 * (std::fabs(want) + 1)) << c.shape.size() << " at " << at(k);
                }
            }
    }
}

TEST(ReductionOps, SoftmaxAndArgmax) {
    OneOp s;
    // In the second row exp(1000) would overflow to infinity and turn the quotient into NaN. The
    // expected 0, 0, 1 requires the exponents to be taken relative to the row's maximum.
    s.in("x", "fp32", {2, 3}, {1, 2, 3, 0, 0, 1000}).ci("axis", {-1}, true);
    const float e1 = std::exp(1.0f), e2 = std::exp(2.0f), e3 = std::exp(3.0f), z = e1 + e2 + e3;
    expectValues(s.run1("softmax", {"fp32", {2, 3}}), {2, 3}, {e1 / z, e2 / z, e3 / z, 0, 0, 1}, 1e-6);
    OneOp a;
    // Both rows hold a tie for the maximum, and the lowest index wins: 1 for the two fives and 0
    // for the two sevens. keep_dims leaves the reduced axis in place with size 1.
    a.in("x", "fp32", {2, 3}, {1, 5, 5, 7, 2, 7}).ci("axis", {1}, true).cb("keep_dims", true);
    expectValues(a.run1("reduce_argmax", {"int32", {2, 1}}), {2, 1}, {1, 0});
}

TEST(Hardening, OversizedRuntimeShapesFailCleanly) {
    // 2^34 elements: beyond the per-tensor cap, refused before any allocation.
    OneOp f;
    f.in("shape", "int32", {3}, {65536, 65536, 4}).cscalar("value", 1);
    // Caught by hand and not with EXPECT_THROW, because the kind of the error matters as well: a
    // shape that only becomes known at run time must be reported as a failed prediction.
    try {
        f.run1("fill", {"fp32", {-1, -1, -1}});
        FAIL();
    } catch (const ml::MLModelError& e) {
        EXPECT_EQ(e.kind(), ml::MLModelError::Kind::predictionFailed);
    }
    OneOp t;
    // 2147483520 is 2^31 - 128, the largest float that still fits in an int32. Repeating two
    // elements that often asks for 4294967040 of them.
    t.in("x", "fp32", {2}, {1, 2}).in("reps", "int32", {1}, {2147483520.0f});
    EXPECT_THROW(t.run1("tile", {"fp32", {-1}}), ml::MLModelError);
    OneOp r;
    // With two dims left as -1 there is no single way to infer them, so the reshape must throw
    // even though the element count is tiny.
    r.in("x", "fp32", {2}, {1, 2}).in("shape", "int32", {3}, {-1, -1, 2});
    EXPECT_THROW(r.run1("reshape", {"fp32", {-1, -1, 2}}), ml::MLModelError);
}
