// Grouped-query attention as converters write it: key/value heads repeated
// for the query heads (reshape or expand_dims, tile, reshape; or a tile of
// the head axis) before scaled_dot_product_attention. The planner lets
// attention read the heads in place; the result must have the bits of the
// same graph with the repeated heads made (the form kept by also returning
// them), at one thread and several, and near misses must stay as they are
// and still give the reference's values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "platform/accel/Half.hpp"
#include "platform/accel/MatrixParallel.hpp"
#include "tests/platform/ml/OpTestSupport.hpp"
#include "tests/support/PlannedSteps.hpp"
#include "tests/support/RandomValues.hpp"

using namespace ml;
using testsupport::MilValue;
using testsupport::plannedSteps;
using testsupport::stateMemoryInputs;
using testsupport::ModelWriter;

namespace grouped_attention {
namespace {

struct Dims {
    std::int64_t qHeads, kvHeads, L, S, E;
};

// How the key/value heads reach attention.
enum class Form {
    interleaved,    // reshape [1, KV, 1, S, E], tile G on axis 2, reshape [1, KV * G, S, E]: head h reads h / G
    expandDims,     // the same with expand_dims for the first reshape
    blocks,         // reshape [1, 1, KV, S, E], tile G on axis 1, reshape [1, G * KV, S, E]: head h reads h % KV
    headTile,       // tile G on the head axis of [1, KV, S, E]: head h reads h % KV
    // Near misses, kept as they are:
    twoAxes,        // the tile also repeats the positions (the key and value twice as long)
    positions,      // reshape [1, KV, S, 1, E], tile G on axis 3, reshape [1, KV, S * G, E]: positions repeated
};

bool fuses(Form f) { return f != Form::twoAxes && f != Form::positions; }

std::vector<std::int32_t> i32(const std::vector<std::int64_t>& v) { return {v.begin(), v.end()}; }

// The heads of `x` [1, KV, S, E] repeated into query heads by `form`.
MilValue repeated(ModelWriter& w, const MilValue& x, Form form, const Dims& d) {
    const std::int64_t g = d.qHeads / d.kvHeads, kv = d.kvHeads, S = d.S, E = d.E;
    const auto reshape = [&](const MilValue& v, std::vector<std::int64_t> shape) {
        return w.op("reshape", {{"x", v}, {"shape", w.ints(i32(shape))}}, "fp32", shape);
    };
    const auto tile = [&](const MilValue& v, std::vector<std::int64_t> reps, std::vector<std::int64_t> shape) {
        return w.op("tile", {{"x", v}, {"reps", w.ints(i32(reps))}}, "fp32", shape);
    };
    switch (form) {
        case Form::interleaved:
            return reshape(tile(reshape(x, {1, kv, 1, S, E}), {1, 1, g, 1, 1}, {1, kv, g, S, E}), {1, kv * g, S, E});
        case Form::expandDims: {
            auto u = w.op("expand_dims", {{"x", x}, {"axes", w.ints({2})}}, "fp32", {1, kv, 1, S, E});
            return reshape(tile(u, {1, 1, g, 1, 1}, {1, kv, g, S, E}), {1, kv * g, S, E});
        }
        case Form::blocks:
            return reshape(tile(reshape(x, {1, 1, kv, S, E}), {1, g, 1, 1, 1}, {1, g, kv, S, E}), {1, g * kv, S, E});
        case Form::headTile: return tile(x, {1, g, 1, 1}, {1, g * kv, S, E});
        case Form::twoAxes: return tile(x, {1, g, 2, 1}, {1, g * kv, 2 * S, E});
        case Form::positions:
            return reshape(tile(reshape(x, {1, kv, S, 1, E}), {1, 1, 1, g, 1}, {1, kv, S, g, E}), {1, kv, S * g, E});
    }
    return x;
}

// The key/value head query head h reads, and the positions, as `form` repeats them.
std::int64_t sourceHead(Form form, const Dims& d, std::int64_t h) {
    const std::int64_t g = d.qHeads / d.kvHeads;
    if (form == Form::interleaved || form == Form::expandDims) return h / g;
    if (form == Form::positions) return h;
    return h % d.kvHeads;
}

// Query heads of the model: as many as the repeated key has (the positions form keeps KV).
std::int64_t queryHeads(Form form, const Dims& d) { return form == Form::positions ? d.kvHeads : d.qHeads; }
std::int64_t keyPositions(Form form, const Dims& d) {
    if (form == Form::twoAxes) return 2 * d.S;
    if (form == Form::positions) return d.S * (d.qHeads / d.kvHeads);
    return d.S;
}
std::int64_t sourcePosition(Form form, const Dims& d, std::int64_t s) {
    if (form == Form::twoAxes) return s % d.S;
    if (form == Form::positions) return s / (d.qHeads / d.kvHeads);
    return s;
}

// q [1, H, L, E], k and v [1, KV, S, E], mask [1, 1, L, S'] -> attention "att";
// with `keep`, the repeated key is also returned (so it is made).
std::filesystem::path writeGrouped(const std::filesystem::path& dir, const Dims& d, Form form, bool keep) {
    ModelWriter w("ios18", ModelWriter::Style::modern);
    const std::int64_t H = queryHeads(form, d), S2 = keyPositions(form, d);
    auto q = w.input("q", "fp32", {1, H, d.L, d.E});
    auto k = w.input("k", "fp32", {1, d.kvHeads, d.S, d.E});
    auto v = w.input("v", "fp32", {1, d.kvHeads, d.S, d.E});
    auto mask = w.input("mask", "fp32", {1, 1, d.L, S2});
    auto kr = repeated(w, k, form, d);
    auto vr = repeated(w, v, form, d);
    w.output(w.op("scaled_dot_product_attention", {{"query", q}, {"key", kr}, {"value", vr}, {"attn_mask", mask}}, "fp32",
                  {1, H, d.L, d.E}, "att"));
    if (keep) w.output(w.op("identity", {{"x", kr}}, "fp32", {1, H, S2, d.E}, "keys"));
    return w.write(dir / (std::to_string(static_cast<int>(form)) + (keep ? "_kept" : "") + ".mlmodelc"));
}

// softmax(q k^T / sqrt(E) + mask) v in double over the heads as `form` repeats them.
std::vector<float> reference(const Dims& d, Form form, const std::vector<float>& q, const std::vector<float>& k,
                             const std::vector<float>& v, const std::vector<float>& mask) {
    const std::int64_t H = queryHeads(form, d), S2 = keyPositions(form, d);
    std::vector<float> out(static_cast<std::size_t>(H * d.L * d.E));
    for (std::int64_t h = 0; h < H; ++h)
        for (std::int64_t l = 0; l < d.L; ++l) {
            const std::int64_t src = sourceHead(form, d, h);
            std::vector<double> w(static_cast<std::size_t>(S2));
            double m = -std::numeric_limits<double>::infinity();
            for (std::int64_t s = 0; s < S2; ++s) {
                const std::int64_t p = sourcePosition(form, d, s);
                double dot = 0;
                for (std::int64_t e = 0; e < d.E; ++e) dot += double(q[(h * d.L + l) * d.E + e]) * k[(src * d.S + p) * d.E + e];
                w[s] = dot / std::sqrt(double(d.E)) + mask[l * S2 + s];
                m = std::max(m, w[s]);
            }
            double sum = 0;
            for (auto& x : w) sum += (x = std::exp(x - m));
            for (std::int64_t e = 0; e < d.E; ++e) {
                double acc = 0;
                for (std::int64_t s = 0; s < S2; ++s) acc += w[s] / sum * v[(src * d.S + sourcePosition(form, d, s)) * d.E + e];
                out[(h * d.L + l) * d.E + e] = static_cast<float>(acc);
            }
        }
    return out;
}

// Zeros up to the last visible position of each row, then -1e4 (weights of exactly zero).
std::vector<float> causalTail(std::int64_t L, std::int64_t S, std::int64_t visible) {
    std::vector<float> m(static_cast<std::size_t>(L * S));
    for (std::int64_t l = 0; l < L; ++l)
        for (std::int64_t s = 0; s < S; ++s) m[l * S + s] = s < visible + l ? 0.0f : -1e4f;
    return m;
}

struct Case {
    Form form;
    Dims dims;
};

class GroupedAttention : public ::testing::TestWithParam<Case> {};

TEST_P(GroupedAttention, ReadsTheHeadsInPlaceWithTheBitsOfTheRepeatedGraph) {
    const auto [form, d] = GetParam();
    testsupport::TempDirectory dir;
    const auto fusedPath = writeGrouped(dir.path(), d, form, false);
    const auto keptPath = writeGrouped(dir.path(), d, form, true);
    // Fused: no tile is left; kept (the repeated key returned), or a near miss: the tiles stay.
    EXPECT_EQ(plannedSteps(fusedPath, "tile"), fuses(form) ? 0u : 2u);
    EXPECT_EQ(plannedSteps(keptPath, "tile"), fuses(form) ? 1u : 2u);
    const MLModel fused = MLModel::load(fusedPath), kept = MLModel::load(keptPath);
    const std::int64_t H = queryHeads(form, d), S2 = keyPositions(form, d);
    const auto q = testsupport::randomValues(static_cast<std::size_t>(H * d.L * d.E), 11, 2.0f);
    const auto k = testsupport::randomValues(static_cast<std::size_t>(d.kvHeads * d.S * d.E), 12, 1.5f);
    const auto v = testsupport::randomValues(static_cast<std::size_t>(d.kvHeads * d.S * d.E), 13);
    const auto mask = causalTail(d.L, S2, S2 / 2);
    const MLDictionaryFeatureProvider in({{"q", optest::array({1, H, d.L, d.E}, q)},
                                          {"k", optest::array({1, d.kvHeads, d.S, d.E}, k)},
                                          {"v", optest::array({1, d.kvHeads, d.S, d.E}, v)},
                                          {"mask", optest::array({1, 1, d.L, S2}, mask)}});
    const auto want = reference(d, form, q, k, v, mask);
    const auto runs = optest::fusedAndKept(fused, kept, in, "att", {1, 4});
    for (const auto& r : runs) {
        SCOPED_TRACE(std::to_string(r.threads) + " threads");
        ASSERT_EQ(r.fused.size(), want.size());
        EXPECT_EQ(r.fused, r.kept);
        EXPECT_EQ(r.fused, runs[0].fused);
        for (std::size_t i = 0; i < r.fused.size(); ++i) ASSERT_NEAR(r.fused[i], want[i], 2e-5f) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, GroupedAttention,
                         ::testing::Values(Case{Form::interleaved, {4, 2, 1, 37, 8}}, Case{Form::interleaved, {6, 2, 3, 20, 16}},
                                           Case{Form::expandDims, {4, 2, 1, 300, 8}}, Case{Form::blocks, {6, 3, 1, 19, 8}},
                                           Case{Form::blocks, {4, 2, 5, 9, 4}}, Case{Form::headTile, {4, 1, 1, 33, 8}},
                                           Case{Form::headTile, {6, 2, 2, 17, 8}}, Case{Form::twoAxes, {4, 2, 1, 13, 8}},
                                           Case{Form::positions, {4, 2, 1, 11, 8}}));

// A decode step over fp16 key/value states [1, KV, S, E]: the step's rows
// written at `pos` with slice_update, the states written back, the caches
// cast to fp32 and their heads repeated (interleaved) for attention; with
// `keep` the repeated key is also returned.
std::filesystem::path writeGroupedState(const std::filesystem::path& dir, const Dims& d, bool keep) {
    ModelWriter w("ios18", ModelWriter::Style::modern);
    const std::vector<std::int64_t> row{1, d.kvHeads, 1, d.E}, cache{1, d.kvHeads, d.S, d.E};
    auto q = w.input("q", "fp32", {1, d.qHeads, 1, d.E});
    auto pos = w.input("pos", "int32", {1});
    auto mask = w.input("mask", "fp32", {1, 1, 1, d.S});
    auto next = w.op("add", {{"x", pos}, {"y", w.scalarInt(1)}}, "int32", {1});
    const auto bound = [&](const MilValue& p) {
        return w.op("concat", {{"values", std::vector<MilValue>{w.ints({0, 0}), p, w.ints({0})}}, {"axis", w.scalarInt(0)},
                               {"interleave", w.boolean(false)}},
                    "int32", {4});
    };
    auto begin = bound(pos), end = bound(next);
    MilValue kv[2];
    for (int i = 0; i < 2; ++i) {
        auto x = w.input(i == 0 ? "k" : "v", "fp32", row);
        auto half = w.op("cast", {{"x", x}, {"dtype", w.string("fp16")}}, "fp16", row);
        auto st = w.stateInput(i == 0 ? "key" : "value", "fp16", cache);
        auto old = w.op("read_state", {{"input", st}}, "fp16", cache);
        auto updated = w.op("slice_update",
                            {{"x", old}, {"update", half}, {"begin", begin}, {"end", end},
                             {"begin_mask", w.bools({true, true, false, true})}, {"end_mask", w.bools({true, true, false, true})}},
                            "fp16", cache);
        w.opN("write_state", {{"data", updated}, {"input", st}}, {});
        auto full = w.op("cast", {{"x", updated}, {"dtype", w.string("fp32")}}, "fp32", cache);
        kv[i] = repeated(w, full, Form::interleaved, d);
    }
    w.output(w.op("scaled_dot_product_attention", {{"query", q}, {"key", kv[0]}, {"value", kv[1]}, {"attn_mask", mask}}, "fp32",
                  {1, d.qHeads, 1, d.E}, "att"));
    if (keep) w.output(w.op("identity", {{"x", kv[0]}}, "fp32", {1, d.qHeads, d.S, d.E}, "keys"));
    return w.write(dir / (keep ? "state_kept.mlmodelc" : "state.mlmodelc"));
}

TEST(GroupedStateAttention, ReadsTheFp16StatesInPlaceWithTheBitsOfTheRepeatedGraph) {
    const Dims d{4, 2, 1, 70, 8};
    testsupport::TempDirectory dir;
    const auto fusedPath = writeGroupedState(dir.path(), d, false), keptPath = writeGroupedState(dir.path(), d, true);
    // Both caches are read as the states' fp16 memory; with the key returned, only the value.
    EXPECT_EQ(stateMemoryInputs(fusedPath), 2u);
    EXPECT_EQ(stateMemoryInputs(keptPath), 1u);
    EXPECT_EQ(plannedSteps(fusedPath, "tile"), 0u);
    const MLModel fused = MLModel::load(fusedPath), kept = MLModel::load(keptPath);
    for (const std::size_t threads : {std::size_t{1}, std::size_t{3}}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        platform::accel::setMaxParallelism(threads);
        MLState fusedState = fused.newState(), keptState = kept.newState();
        const std::int64_t positions[] = {0, 1, 2, 40, 3, d.S - 1};
        for (std::size_t t = 0; t < std::size(positions); ++t) {
            const std::int64_t p = positions[t];
            MLMultiArray pos({1}, MLMultiArrayDataType::Int32);
            pos.setValue(0, static_cast<double>(p));
            const auto rows = static_cast<std::size_t>(d.kvHeads * d.E);
            const MLDictionaryFeatureProvider in(
                {{"q", optest::array({1, d.qHeads, 1, d.E}, testsupport::randomValues(static_cast<std::size_t>(d.qHeads * d.E), 20 + t, 2.0f))},
                 {"k", optest::array({1, d.kvHeads, 1, d.E}, testsupport::randomValues(rows, 40 + t, 1.5f))},
                 {"v", optest::array({1, d.kvHeads, 1, d.E}, testsupport::randomValues(rows, 60 + t))},
                 {"pos", pos},
                 {"mask", optest::array({1, 1, 1, d.S}, causalTail(1, d.S, p + 1))}});
            const auto a = fused.prediction(in, fusedState).multiArray("att")->toFloats();
            const auto b = kept.prediction(in, keptState).multiArray("att")->toFloats();
            EXPECT_EQ(a, b) << "step " << t;
        }
        platform::accel::setMaxParallelism(0);
    }
}

// Declared dims as large as a model file may write them: 2^34 + 1 heads
// repeated 2^30 times make 2^64 + 2^30, which is no grouping the planner can
// take over, even where the model declares the product's low 64 bits (2^30
// heads). The tile stays, and loading neither overflows nor crashes.
TEST(GroupedAttention, HugeDeclaredHeadsStayUnfused) {
    testsupport::TempDirectory dir;
    const std::int64_t huge = (std::int64_t{1} << 34) + 1, reps = std::int64_t{1} << 30;
    struct Shape {
        const char* name;
        std::vector<std::int64_t> source, unit, reps, tiled, result;
    };
    // As a tile of the head axis, and as expand_dims, tile and reshape.
    const Shape shapes[] = {
        {"head_tile", {1, huge, 4, 8}, {}, {1, reps, 1, 1}, {}, {1, reps, 4, 8}},
        {"interleaved", {1, huge, 4, 8}, {1, huge, 1, 4, 8}, {1, 1, reps, 1, 1}, {1, huge, reps, 4, 8}, {1, reps, 4, 8}},
    };
    for (const Shape& c : shapes) {
        SCOPED_TRACE(c.name);
        ModelWriter w("ios18", ModelWriter::Style::modern);
        auto q = w.input("q", "fp32", {1, 2, 1, 8});
        auto k = w.input("k", "fp32", c.source);
        auto v = w.input("v", "fp32", {1, 2, 4, 8});
        MilValue kr = k;
        if (c.unit.empty()) {
            kr = w.op("tile", {{"x", k}, {"reps", w.ints(i32(c.reps))}}, "fp32", c.result);
        } else {
            auto u = w.op("expand_dims", {{"x", k}, {"axes", w.ints({2})}}, "fp32", c.unit);
            auto t = w.op("tile", {{"x", u}, {"reps", w.ints(i32(c.reps))}}, "fp32", c.tiled);
            kr = w.op("reshape", {{"x", t}, {"shape", w.ints(i32(c.result))}}, "fp32", c.result);
        }
        w.output(w.op("scaled_dot_product_attention", {{"query", q}, {"key", kr}, {"value", v}}, "fp32", {1, 2, 1, 8}, "att"));
        const auto path = w.write(dir.path() / (std::string(c.name) + ".mlmodelc"));
        EXPECT_EQ(plannedSteps(path, "tile"), 1u);
    }
}

}  // namespace
}  // namespace grouped_attention
