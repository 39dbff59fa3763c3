// A linear whose result (scaled by a constant scalar or not) is added to a
// residual, and a split whose halves gate each other (a GLU), each run as
// one step, against the same ops run one by one (the model that also returns
// the intermediates is not fused): the same bits, on one thread and on all;
// and the graphs the planner must leave apart.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "platform/accel/MatrixParallel.hpp"
#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "platform/ml/MLModel.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/PlannedSteps.hpp"
#include "tests/support/RandomValues.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDirectory.hpp"

namespace {

using testsupport::MilValue;
using testsupport::ModelWriter;
using testsupport::plannedOpTypes;
using testsupport::randomValues;

using Dims = std::vector<std::int64_t>;
using Types = std::vector<std::string>;

std::int64_t countOf(const Dims& d) {
    std::int64_t n = 1;
    for (auto v : d) n *= v;
    return n;
}

// Output "y" of a model fed random values for each of its inputs.
std::vector<float> predictY(const std::filesystem::path& model, const std::vector<std::pair<std::string, Dims>>& inputs,
                            float scale) {
    std::map<std::string, ml::MLFeatureValue> feeds;
    unsigned seed = 31;
    for (const auto& [name, dims] : inputs) {
        const auto v = randomValues(static_cast<std::size_t>(countOf(dims)), seed++, scale);
        ml::MLMultiArray a(dims, ml::MLMultiArrayDataType::Float32);
        a.setFloats(v.data(), v.size());
        feeds.emplace(name, ml::MLFeatureValue(a));
    }
    const ml::MLModel m = ml::MLModel::load(model);
    const auto y = *m.prediction(ml::MLDictionaryFeatureProvider(feeds)).multiArray("y");
    std::vector<float> out(static_cast<std::size_t>(y.count()));
    for (std::int64_t i = 0; i < y.count(); ++i) out[static_cast<std::size_t>(i)] = y[i];
    return out;
}

// Elements whose bits differ (and a count mismatch as all of them).
std::size_t bitsDiffering(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) return std::max(a.size(), b.size());
    std::size_t bad = 0;
    for (std::size_t i = 0; i < a.size(); ++i) bad += std::memcmp(&a[i], &b[i], sizeof(float)) != 0;
    return bad;
}

// ---- linear -> (mul by a scalar) -> add ------------------------------------------

struct ResidualCase {
    std::string what;
    std::int64_t M, K, N;
    std::string scale;  // "": no mul; "x": mul(h, s); "y": mul(s, h)
    bool residualFirst = true;  // add(r, t) rather than add(t, r)
};

std::vector<ResidualCase> residualCases() {
    return {
        {"few rows", 5, 256, 70, "x"},
        {"packed panels in one band, the scalar first, the residual second", 60, 300, 200, "y", false},
        {"split over the pool, no mul", 96, 256, 1030, ""},
        {"a conformer's feed-forward down-projection", 188, 512, 1024, "x"},
    };
}

// How a graph that must stay apart differs from the fused one.
enum class Apart { none, linearReturned, termReadElsewhere, columnScale, inputScale, broadcastResidual };

std::filesystem::path writeResidual(const ResidualCase& c, bool intermediates, Apart apart, const std::filesystem::path& dir) {
    ModelWriter w;
    const MilValue x = w.input("x", "fp32", {c.M, c.K});
    const Dims rDims = apart == Apart::broadcastResidual ? Dims{c.N} : Dims{c.M, c.N};
    const MilValue r = w.input("r", "fp32", rDims);
    const auto weight = w.constant("w", "fp32", {c.N, c.K}, randomValues(static_cast<std::size_t>(c.N * c.K), 7, 0.1f));
    const auto bias = w.constant("b", "fp32", {c.N}, randomValues(static_cast<std::size_t>(c.N), 8, 1.0f));
    const MilValue h = w.op("linear", {{"x", x}, {"weight", weight}, {"bias", bias}}, "fp32", {c.M, c.N}, "h");
    MilValue t = h;
    if (!c.scale.empty()) {
        MilValue s = w.scalar(0.5f);
        if (apart == Apart::columnScale) s = w.constant("s", "fp32", {c.N}, randomValues(static_cast<std::size_t>(c.N), 9, 1.0f));
        if (apart == Apart::inputScale) s = w.input("s", "fp32", {1});
        t = w.op("mul", {{"x", c.scale == "x" ? h : s}, {"y", c.scale == "x" ? s : h}}, "fp32", {c.M, c.N}, "t");
    }
    w.output(w.op("add", {{"x", c.residualFirst ? r : t}, {"y", c.residualFirst ? t : r}}, "fp32", {c.M, c.N}, "y"));
    if (intermediates || apart == Apart::linearReturned) w.output(h);
    if (intermediates && !c.scale.empty()) w.output(t);
    if (apart == Apart::termReadElsewhere) w.output(w.op("relu", {{"x", t}}, "fp32", {c.M, c.N}, "z"));
    return w.write(dir / (intermediates ? "apart.mlmodelc" : "fused.mlmodelc"));
}

std::vector<std::pair<std::string, Dims>> residualInputs(const ResidualCase& c) { return {{"x", {c.M, c.K}}, {"r", {c.M, c.N}}}; }

// Differing elements of the fused step against the ops one by one, on one
// thread and on all (each against the ops on as many: without packed panels
// a product's bits may depend on how it is split).
std::size_t residualMismatches(const ResidualCase& c) {
    testsupport::TempDirectory dir;
    const auto fused = writeResidual(c, false, Apart::none, dir.path()), apart = writeResidual(c, true, Apart::none, dir.path());
    std::size_t bad = 0;
    for (const std::size_t threads : {1, 0}) {
        platform::accel::setMaxParallelism(threads);
        bad += bitsDiffering(predictY(fused, residualInputs(c), 1.0f), predictY(apart, residualInputs(c), 1.0f));
    }
    platform::accel::setMaxParallelism(0);
    return bad;
}

TEST(LinearResidualFusion, MatchesTheOpsRunOneByOne) {
    for (const auto& c : residualCases()) {
        testsupport::TempDirectory dir;
        const Types apart = c.scale.empty() ? Types{"linear", "add"} : Types{"linear", "mul", "add"};
        EXPECT_EQ(plannedOpTypes(writeResidual(c, false, Apart::none, dir.path())), Types{"add"}) << c.what;
        EXPECT_EQ(plannedOpTypes(writeResidual(c, true, Apart::none, dir.path())), apart) << c.what;
        EXPECT_EQ(residualMismatches(c), 0u) << c.what;
    }
}

TEST(LinearResidualFusion, ProductsWithoutPackedPanelsMatchTheOpsRunOneByOne) {
    // A fresh process, so the kernels read the setting before their first use.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testsupport::ScopedEnvironment env("ZURUDUVE_ML_ISA", "avx2");
    EXPECT_EXIT(
        {
            int bad = 0;
            for (const auto& c : residualCases()) bad += residualMismatches(c) != 0 ? 1 : 0;
            std::exit(bad);
        },
        testing::ExitedWithCode(0), "");
}

TEST(LinearResidualFusion, LeavesApartWhatElseReadsOrDoesNotFit) {
    const ResidualCase c{"", 60, 300, 200, "x"};
    struct Case {
        std::string what;
        Apart apart;
        Types want;
    };
    const Case cases[] = {
        {"the linear's result is returned", Apart::linearReturned, {"linear", "mul", "add"}},
        {"another op reads the scaled result", Apart::termReadElsewhere, {"linear", "mul", "add", "relu"}},
        {"a scale per column", Apart::columnScale, {"linear", "mul", "add"}},
        {"a scale fed at run time", Apart::inputScale, {"linear", "mul", "add"}},
        {"a residual broadcast over the rows", Apart::broadcastResidual, {"linear", "mul", "add"}},
    };
    for (const auto& k : cases) {
        testsupport::TempDirectory dir;
        EXPECT_EQ(plannedOpTypes(writeResidual(c, false, k.apart, dir.path())), k.want) << k.what;
    }
}

// ---- split -> sigmoid -> mul -------------------------------------------------------

struct GateCase {
    std::string what;
    Dims in;
    int axis;
    bool sizes = false;      // split_sizes rather than num_splits
    bool gateFirst = false;  // mul(gate, a) rather than mul(a, gate)
};

std::vector<GateCase> gateCases() {
    return {
        {"a conformer's GLU over channels", {188, 2048}, 1},
        {"one outer row, split over the pool, by sizes", {1, 64, 1100}, 1, true},
        {"a negative axis, the gate first", {3, 10, 8}, -1, false, true},
        {"the first axis", {6, 5}, 0},
    };
}

enum class Gate { fused, apart, firstReturned, gateReadElsewhere, sigmoidOfTheFirst };

std::filesystem::path writeGate(const GateCase& c, Gate g, const std::filesystem::path& dir) {
    ModelWriter w;
    const MilValue x = w.input("x", "fp32", c.in);
    const auto axis = static_cast<std::size_t>(c.axis < 0 ? c.axis + static_cast<int>(c.in.size()) : c.axis);
    Dims half = c.in;
    half[axis] /= 2;
    std::vector<ModelWriter::Arg> args{{"x", x}, {"axis", w.scalarInt(c.axis)}};
    if (c.sizes) args.emplace_back("split_sizes", w.ints({static_cast<std::int32_t>(half[axis]), static_cast<std::int32_t>(half[axis])}));
    else args.emplace_back("num_splits", w.scalarInt(2));
    const auto parts = w.opN("split", args, {{"fp32", half}, {"fp32", half}});
    const MilValue& gated = g == Gate::sigmoidOfTheFirst ? parts[0] : parts[1];
    const MilValue& other = g == Gate::sigmoidOfTheFirst ? parts[1] : parts[0];
    const MilValue gate = w.op("sigmoid", {{"x", gated}}, "fp32", half, "gate");
    w.output(w.op("mul", {{"x", c.gateFirst ? gate : other}, {"y", c.gateFirst ? other : gate}}, "fp32", half, "y"));
    if (g == Gate::apart || g == Gate::firstReturned) w.output(parts[0]);
    if (g == Gate::apart) w.output(parts[1]);
    if (g == Gate::apart || g == Gate::gateReadElsewhere) w.output(w.op("relu", {{"x", gate}}, "fp32", half, "z"));
    return w.write(dir / (g == Gate::fused ? "fused.mlmodelc" : "apart.mlmodelc"));
}

TEST(GateFusion, MatchesTheOpsRunOneByOne) {
    for (const auto& c : gateCases()) {
        testsupport::TempDirectory dir;
        const auto fused = writeGate(c, Gate::fused, dir.path()), apart = writeGate(c, Gate::apart, dir.path());
        EXPECT_EQ(plannedOpTypes(fused), Types{"mul"}) << c.what;
        EXPECT_EQ(plannedOpTypes(apart), (Types{"split", "sigmoid", "mul", "relu"})) << c.what;
        // Wide inputs: the sigmoid's saturated ends as well as its middle.
        const auto want = predictY(apart, {{"x", c.in}}, 12.0f);
        platform::accel::setMaxParallelism(1);
        const auto serial = predictY(fused, {{"x", c.in}}, 12.0f);
        platform::accel::setMaxParallelism(0);
        EXPECT_EQ(bitsDiffering(serial, want), 0u) << c.what;
        EXPECT_EQ(bitsDiffering(predictY(fused, {{"x", c.in}}, 12.0f), want), 0u) << c.what;
    }
}

TEST(GateFusion, LeavesApartWhatElseReadsOrIsNotAGate) {
    const GateCase c{"", {20, 16}, 1};
    struct Case {
        std::string what;
        Gate g;
        Types want;
    };
    const Case cases[] = {
        {"the first half is returned", Gate::firstReturned, {"split", "sigmoid", "mul"}},
        {"another op reads the gate", Gate::gateReadElsewhere, {"split", "sigmoid", "mul", "relu"}},
        {"the first half gates the second", Gate::sigmoidOfTheFirst, {"split", "sigmoid", "mul"}},
    };
    for (const auto& k : cases) {
        testsupport::TempDirectory dir;
        EXPECT_EQ(plannedOpTypes(writeGate(c, k.g, dir.path())), k.want) << k.what;
    }
}

// ---- passes one after another ---------------------------------------------------------

// A later pass sees what an earlier one left of the steps before its fusion:
// a linear and its silu, then a depthwise conv and its silu (fused first).
TEST(FusionPasses, ALaterPassSeesTheStepsBeforeAnEarlierFusion) {
    ModelWriter w;
    const MilValue x = w.input("x", "fp32", {1, 8, 64});
    const auto lw = w.constant("lw", "fp32", {64, 64}, randomValues(64 * 64, 11, 0.1f));
    const MilValue h = w.op("silu", {{"x", w.op("linear", {{"x", x}, {"weight", lw}}, "fp32", {1, 8, 64}, "h")}}, "fp32", {1, 8, 64}, "s");
    const auto cw = w.constant("cw", "fp32", {8, 1, 3}, randomValues(24, 12, 0.3f));
    const MilValue conv = w.op("conv",
                               {{"x", h}, {"weight", cw}, {"pad_type", w.string("custom")}, {"pad", w.ints({1, 1})}, {"dilations", w.ints({1})},
                                {"strides", w.ints({1})}, {"groups", w.scalarInt(8)}},
                               "fp32", {1, 8, 64}, "conv");
    w.output(w.op("silu", {{"x", conv}}, "fp32", {1, 8, 64}, "y"));
    testsupport::TempDirectory dir;
    EXPECT_EQ(plannedOpTypes(w.write(dir.path() / "m.mlmodelc")), (Types{"silu", "silu"}));
}

}  // namespace
