// Attention written out as products, as converters write it:
// matmul(q, k, transpose_y) -> [select by a boolean mask with a constant
// fill | add a float mask] -> softmax over the last axis -> matmul(p, v).
// The planner runs it as one attention; the result must agree with the ops
// run one by one (the form kept by also returning the scores) within fp32
// rounding, have the same bits at one thread and several, and near misses
// (softmax over another axis, a scale between the products) stay as they
// are.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/accel/MatrixParallel.hpp"
#include "tests/platform/ml/OpTestSupport.hpp"
#include "tests/support/PlannedSteps.hpp"
#include "tests/support/RandomValues.hpp"

using namespace ml;
using testsupport::MilValue;
using testsupport::plannedSteps;
using testsupport::ModelWriter;

namespace matmul_attention {
namespace {

enum class Mask { none, select, add };
enum class Miss { none, softmaxAxis, scaled };

struct Case {
    const char* name;
    Mask mask;
    Miss miss;
    bool keysRowMajor;  // k and v given as [1, S, H, E] and transposed for the products
    std::int64_t H, L, S, E;
};

std::filesystem::path writeModel(const std::filesystem::path& dir, const Case& c, bool keep) {
    ModelWriter w("ios18", ModelWriter::Style::modern);
    const std::vector<std::int64_t> qs{1, c.H, c.L, c.E}, kvs{1, c.H, c.S, c.E}, ss{1, c.H, c.L, c.S};
    auto q = w.input("q", "fp32", qs);
    MilValue k, v;
    if (c.keysRowMajor) {
        const auto t = [&](const char* name) {
            auto x = w.input(name, "fp32", {1, c.S, c.H, c.E});
            return w.op("transpose", {{"x", x}, {"perm", w.ints({0, 2, 1, 3})}}, "fp32", kvs);
        };
        k = t("k");
        v = t("v");
    } else {
        k = w.input("k", "fp32", kvs);
        v = w.input("v", "fp32", kvs);
    }
    auto scores = w.op("matmul", {{"x", q}, {"y", k}, {"transpose_x", w.boolean(false)}, {"transpose_y", w.boolean(true)}}, "fp32", ss);
    if (keep) w.output(w.op("identity", {{"x", scores}}, "fp32", ss, "scores"));
    if (c.miss == Miss::scaled) scores = w.op("mul", {{"x", scores}, {"y", w.scalar(0.25f)}}, "fp32", ss);
    if (c.mask == Mask::select) {
        auto valid = w.input("valid", "bool", {1, 1, 1, c.S});
        scores = w.op("select", {{"cond", valid}, {"a", scores}, {"b", w.scalar(-1e9f)}}, "fp32", ss);
    } else if (c.mask == Mask::add) {
        scores = w.op("add", {{"x", scores}, {"y", w.input("bias", "fp32", {1, 1, c.L, c.S})}}, "fp32", ss);
    }
    auto probs = w.op("softmax", {{"x", scores}, {"axis", w.scalarInt(c.miss == Miss::softmaxAxis ? -2 : -1)}}, "fp32", ss);
    w.output(w.op("matmul", {{"x", probs}, {"y", v}, {"transpose_x", w.boolean(false)}, {"transpose_y", w.boolean(false)}}, "fp32", qs,
                  "att"));
    return w.write(dir / (std::string(keep ? "kept" : "fused") + ".mlmodelc"));
}

class MatmulAttention : public ::testing::TestWithParam<Case> {};

TEST_P(MatmulAttention, RunsAsOneAttentionWithinRoundingOfTheOpsOneByOne) {
    const Case& c = GetParam();
    testsupport::TempDirectory dir;
    const auto fusedPath = writeModel(dir.path(), c, false), keptPath = writeModel(dir.path(), c, true);
    const bool fuses = c.miss == Miss::none;
    EXPECT_EQ(plannedSteps(fusedPath, "softmax"), fuses ? 0u : 1u);
    EXPECT_EQ(plannedSteps(keptPath, "softmax"), 1u);
    // The transposed keys and values are read through their perm, not copied.
    if (c.keysRowMajor) {
        EXPECT_EQ(plannedSteps(fusedPath, "transpose"), fuses ? 0u : 2u);
    }
    const MLModel fused = MLModel::load(fusedPath), kept = MLModel::load(keptPath);
    const std::vector<std::int64_t> kvShape = c.keysRowMajor ? std::vector<std::int64_t>{1, c.S, c.H, c.E}
                                                             : std::vector<std::int64_t>{1, c.H, c.S, c.E};
    const auto kvCount = static_cast<std::size_t>(c.H * c.S * c.E);
    std::map<std::string, MLFeatureValue> feeds{
        {"q", optest::array({1, c.H, c.L, c.E}, testsupport::randomValues(static_cast<std::size_t>(c.H * c.L * c.E), 1, 0.5f))},
        {"k", optest::array(kvShape, testsupport::randomValues(kvCount, 2, 0.5f))},
        {"v", optest::array(kvShape, testsupport::randomValues(kvCount, 3))}};
    if (c.mask == Mask::select) {
        MLMultiArray valid({1, 1, 1, c.S}, MLMultiArrayDataType::Int32);
        for (std::int64_t s = 0; s < c.S; ++s) valid.setValue(s, s % 3 != 1 && s < c.S - 2 ? 1 : 0);
        feeds.emplace("valid", valid);
    }
    if (c.mask == Mask::add)
        feeds.emplace("bias", optest::array({1, 1, c.L, c.S}, testsupport::randomValues(static_cast<std::size_t>(c.L * c.S), 4, 2.0f)));
    const MLDictionaryFeatureProvider in(feeds);
    const auto runs = optest::fusedAndKept(fused, kept, in, "att", {1, 4});
    for (const auto& r : runs) {
        SCOPED_TRACE(std::to_string(r.threads) + " threads");
        ASSERT_EQ(r.fused.size(), r.kept.size());
        for (std::size_t i = 0; i < r.fused.size(); ++i) ASSERT_NEAR(r.fused[i], r.kept[i], 1e-5f * (1.0f + std::abs(r.kept[i]))) << i;
        EXPECT_EQ(r.fused, runs[0].fused);
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, MatmulAttention,
                         ::testing::Values(Case{"plain", Mask::none, Miss::none, false, 2, 3, 17, 8},
                                           Case{"selected_row", Mask::select, Miss::none, true, 4, 1, 40, 16},
                                           Case{"selected_rows", Mask::select, Miss::none, false, 2, 5, 33, 8},
                                           Case{"added_mask", Mask::add, Miss::none, false, 3, 1, 25, 8},
                                           Case{"softmax_over_rows", Mask::none, Miss::softmaxAxis, false, 2, 3, 9, 4},
                                           Case{"scaled_scores", Mask::select, Miss::scaled, true, 2, 1, 12, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace matmul_attention
