// Linears over one input with stored weights (a decode step's query, key
// and value projections) planned as one step: each result has the bits of
// its linear alone in a model of its own, at every thread count and at any
// number of rows; and the graphs the planner must leave apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/accel/MatrixParallel.hpp"
#include "platform/accel/SmallProducts.hpp"
#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "platform/ml/MLModel.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/PlannedSteps.hpp"
#include "tests/support/RandomValues.hpp"
#include "tests/support/TempDirectory.hpp"

namespace {

using testsupport::MilValue;
using testsupport::ModelWriter;
using testsupport::plannedOpTypes;
using testsupport::randomValues;

using Dims = std::vector<std::int64_t>;
using Types = std::vector<std::string>;

// One projection of the group: its rows, how its weight is stored, a bias.
struct Projection {
    std::int64_t N;
    std::string form;  // "fp16", "int8" (per row), "uint8" (a scale and offset per two rows), "fp32"
    bool bias = false;
    bool silu = false;  // the SiLU after it (fused with it on its own)
};

MilValue weightOf(ModelWriter& w, const Projection& p, std::int64_t K, unsigned seed) {
    const auto v = randomValues(static_cast<std::size_t>(p.N * K), seed, 0.1f);
    const std::string name = "w" + std::to_string(seed);
    if (p.form == "int8") return w.int8Weight(name, {p.N, K}, v);
    if (p.form == "uint8") {
        // Each scale and offset spans two rows, so the kernels read them spread to rows.
        std::string bytes;
        for (std::size_t i = 0; i < v.size(); ++i) bytes.push_back(static_cast<char>((seed * 7 + i * 13) % 256));
        std::vector<float> scale, offset;
        for (std::int64_t b = 0; b < p.N / 2; ++b) {
            scale.push_back(0.001f * static_cast<float>(1 + b % 5));
            offset.push_back(static_cast<float>(120 + b % 9));
        }
        const auto q = w.blobConstant(name + "_q", "uint8", {p.N, K}, bytes);
        const auto sv = w.constant(name + "_s", "fp32", {p.N / 2, 1}, scale);
        const auto ov = w.constant(name + "_o", "fp32", {p.N / 2, 1}, offset);
        return w.op("constexpr_blockwise_shift_scale", {{"data", q}, {"scale", sv}, {"offset", ov}}, "fp32", {p.N, K}, name);
    }
    return w.constant(name, p.form, {p.N, K}, v);
}

// x [M, K] -> every projection in `only` (all when empty) as outputs "y<k>";
// `flexible` declares the rows of x open.
std::filesystem::path writeModel(const std::filesystem::path& dir, const std::string& name, std::int64_t M, std::int64_t K,
                                 const std::vector<Projection>& ps, int only = -1, bool flexible = false) {
    ModelWriter w("ios18");
    const MilValue x = w.input("x", "fp32", {flexible ? -1 : M, K});
    if (flexible) {
        w.rangeDims("x", {{1, 256}, {K, K}});
        M = -1;
    }
    for (std::size_t k = 0; k < ps.size(); ++k) {
        if (only >= 0 && static_cast<std::size_t>(only) != k) continue;
        std::vector<ModelWriter::Arg> args{{"x", x}, {"weight", weightOf(w, ps[k], K, 11 + static_cast<unsigned>(k))}};
        if (ps[k].bias)
            args.emplace_back("bias", w.constant("b" + std::to_string(k), "fp32", {ps[k].N},
                                                 randomValues(static_cast<std::size_t>(ps[k].N), 40 + static_cast<unsigned>(k), 1.0f)));
        MilValue y = w.op("linear", args, "fp32", {M, ps[k].N});
        if (ps[k].silu) y = w.op("silu", {{"x", y}}, "fp32", {M, ps[k].N});
        w.output(w.op("relu", {{"x", y}}, "fp32", {M, ps[k].N}, "y" + std::to_string(k)));
    }
    return w.write(dir / (name + ".mlmodelc"));
}

std::vector<float> predict(const ml::MLModel& m, std::int64_t M, std::int64_t K, const std::string& output) {
    const auto v = randomValues(static_cast<std::size_t>(M * K), 5, 1.0f);
    ml::MLMultiArray a({M, K}, ml::MLMultiArrayDataType::Float32);
    a.setFloats(v.data(), v.size());
    const auto y = *m.prediction(ml::MLDictionaryFeatureProvider({{"x", ml::MLFeatureValue(a)}})).multiArray(output);
    std::vector<float> out(static_cast<std::size_t>(y.count()));
    for (std::int64_t i = 0; i < y.count(); ++i) out[static_cast<std::size_t>(i)] = y[i];
    return out;
}

bool sameBits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

struct GroupCase {
    std::string what;
    std::int64_t M, K;
    std::vector<Projection> ps;
    bool flexible = false;  // rows known only when predicting
};

std::vector<GroupCase> groupCases() {
    return {
        {"grouped-query attention's q, k and v at one row", 1, 256, {{256, "fp16"}, {64, "fp16"}, {64, "fp16"}}},
        {"a guided batch of two rows, biases, rows not a multiple of a block", 2, 192, {{203, "fp16", true}, {37, "fp16"}, {5, "fp16", true}}},
        {"per-row int8 weights", 3, 128, {{96, "int8"}, {160, "int8", true}}},
        {"uint8 weights with a scale and offset per two rows", 2, 128, {{96, "uint8"}, {64, "uint8", true}}},
        {"a gated feed-forward's gate (with its SiLU) and up projection", 1, 128, {{300, "fp16", false, true}, {300, "fp16"}}},
        {"the SiLU's linear second, two rows", 2, 128, {{64, "fp16", true}, {200, "fp16", true, true}}},
        {"a SiLU at more rows: apart", 50, 64, {{40, "fp16", false, true}, {40, "fp16"}}},
        {"the most rows the row kernels take", 47, 64, {{72, "fp16"}, {72, "fp16"}}},
        {"more rows: apart", 60, 64, {{72, "fp16", true}, {40, "fp16"}}},
        {"open rows, grouped, predicted at more rows: one by one", 60, 64, {{72, "fp16", true}, {40, "fp16", false, true}}, true},
        {"more members than one group holds", 1, 64, std::vector<Projection>(10, {24, "fp16"})},
    };
}

TEST(LinearGroupFusion, EachResultHasTheBitsOfItsLinearAlone) {
    for (const auto& c : groupCases()) {
        testsupport::TempDirectory dir;
        const auto grouped = writeModel(dir.path(), "grouped", c.M, c.K, c.ps, -1, c.flexible);
        // At most eight linears a group; none on the portable path, whose products have no row kernels.
        // (A linear fused with its SiLU alone plans as a "silu" step.)
        const auto plain = static_cast<std::size_t>(std::count_if(c.ps.begin(), c.ps.end(), [](const Projection& p) { return !p.silu; }));
        // Nor at a declared row count the row kernels do not take.
        const bool apart = !platform::accel::smallProductsActive() || (c.M >= 48 && !c.flexible);
        const std::size_t groups = apart ? plain : (c.ps.size() + 7) / 8;
        EXPECT_EQ(testsupport::plannedSteps(grouped, "linear"), groups) << c.what;
        const ml::MLModel model = ml::MLModel::load(grouped);
        for (std::size_t k = 0; k < c.ps.size(); ++k) {
            const ml::MLModel alone = ml::MLModel::load(writeModel(dir.path(), "alone" + std::to_string(k), c.M, c.K, c.ps, static_cast<int>(k), c.flexible));
            const std::string y = "y" + std::to_string(k);
            platform::accel::setMaxParallelism(1);
            const auto reference = predict(alone, c.M, c.K, y);
            for (const std::size_t threads : {1, 2, 3, 7, 15}) {
                platform::accel::setMaxParallelism(threads);
                EXPECT_TRUE(sameBits(predict(model, c.M, c.K, y), reference)) << c.what << ", " << y << ", " << threads << " threads";
            }
        }
        platform::accel::setMaxParallelism(0);
    }
}

TEST(LinearGroupFusion, KeepsTheInputForItsReadersBetweenTheMembers) {
    // The group runs where its first member stood; the input must still be
    // there for the steps between the members that read it.
    testsupport::TempDirectory dir;
    const auto write = [&](const std::string& name, bool between) {
        ModelWriter w;
        const MilValue x = w.input("x", "fp32", {1, 64});
        const auto weight = [&](const std::string& n, const std::string& dtype) {
            return w.constant(n, dtype, {32, 64}, randomValues(32 * 64, static_cast<unsigned>(n.size()) + 7, 0.1f));
        };
        w.output(w.op("linear", {{"x", x}, {"weight", weight("wq", "fp16")}}, "fp32", {1, 32}, "q"));
        if (between) {
            // A linear the group does not take, and an elementwise reader.
            w.output(w.op("linear", {{"x", x}, {"weight", weight("wkkk", "fp32")}}, "fp32", {1, 32}, "k"));
            w.output(w.op("relu", {{"x", x}}, "fp32", {1, 64}, "r"));
        }
        w.output(w.op("linear", {{"x", x}, {"weight", weight("wvv", "fp16")}}, "fp32", {1, 32}, "v"));
        return w.write(dir.path() / (name + ".mlmodelc"));
    };
    const auto grouped = write("between", true);
    if (platform::accel::smallProductsActive()) {
        EXPECT_EQ(plannedOpTypes(grouped), (Types{"linear", "linear", "relu"}));
    }
    const ml::MLModel model = ml::MLModel::load(grouped), plain = ml::MLModel::load(write("plain", false));
    const auto x = randomValues(64, 5, 1.0f);
    for (const std::string y : {"q", "v"}) EXPECT_TRUE(sameBits(predict(model, 1, 64, y), predict(plain, 1, 64, y))) << y;
    const auto r = predict(model, 1, 64, "r");
    ASSERT_EQ(r.size(), x.size());
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_EQ(r[i], std::max(x[i], 0.0f)) << i;
    EXPECT_EQ(predict(model, 1, 64, "k").size(), 32u);
}

TEST(LinearGroupFusion, LeavesApartWhatDoesNotShareAnInputOrAStoredWeight) {
    testsupport::TempDirectory dir;
    // Two inputs, one linear each; and a float32 weight beside a stored one.
    ModelWriter w;
    const MilValue a = w.input("a", "fp32", {1, 64}), b = w.input("b", "fp32", {1, 64});
    const auto weight = [&](const std::string& name, const std::string& dtype) {
        return w.constant(name, dtype, {32, 64}, randomValues(32 * 64, static_cast<unsigned>(name.size()) + 3, 0.1f));
    };
    w.output(w.op("linear", {{"x", a}, {"weight", weight("wa", "fp16")}}, "fp32", {1, 32}, "ya"));
    w.output(w.op("linear", {{"x", b}, {"weight", weight("wbb", "fp16")}}, "fp32", {1, 32}, "yb"));
    w.output(w.op("linear", {{"x", b}, {"weight", weight("wbbbb", "fp32")}}, "fp32", {1, 32}, "yc"));
    const auto model = w.write(dir.path() / "apart.mlmodelc");
    EXPECT_EQ(plannedOpTypes(model), (Types{"linear", "linear", "linear"}));
}

}  // namespace
