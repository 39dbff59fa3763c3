// A key cache held in a state and read after its update by matmul as well
// as by attention (the scores of a monitored head): read_state ->
// slice_update -> write_state -> (cast to fp32) -> matmul(q, keys,
// transpose_y). The planner lets such a product read the state's memory;
// every form must give a direct reference's scores to fp32 rounding, the
// same bits at every thread count, and the bits of the graph run op by op.
#include <gtest/gtest.h>

#include <cmath>

#include "platform/accel/Half.hpp"
#include "platform/accel/MatrixParallel.hpp"
#include "platform/accel/WeightKernels.hpp"
#include "tests/platform/ml/OpTestSupport.hpp"
#include "tests/support/PlannedSteps.hpp"
#include "tests/support/RandomValues.hpp"

using namespace ml;
using testsupport::MilValue;
using testsupport::ModelWriter;

namespace {

struct ScoreDims {
    std::int64_t B, H, S, E;
};

// How matmul takes the cache.
enum class ScoreForm {
    oneRow,      // q [B, H, 1, E] against the keys: the one-row kernels
    twoRows,     // two query rows: float products over the widened keys
    weighted,    // p [B, H, 1, S] times the cache (no transpose)
    cacheAsX,    // the cache as x: left to the copying path
    alsoOutput,  // the cache also returned: run op by op
};

struct ScoreCase {
    ScoreForm form;
    bool half;  // fp16 state, else fp32
};

std::int64_t queryRows(ScoreForm f) { return f == ScoreForm::twoRows ? 2 : 1; }

std::filesystem::path writeScores(const std::filesystem::path& dir, ScoreDims d, ScoreCase c) {
    ModelWriter w("ios18", ModelWriter::Style::modern);
    const std::string ty = c.half ? "fp16" : "fp32";
    const std::vector<std::int64_t> row{d.B, d.H, 1, d.E}, cache{d.B, d.H, d.S, d.E};
    auto q = w.input("q", "fp32", {d.B, d.H, queryRows(c.form), d.E});
    auto k = w.input("k", "fp32", row);
    auto p = w.input("p", "fp32", {d.B, d.H, 1, d.S});
    auto pos = w.input("pos", "int32", {1});
    // Position dimension 2 from pos to pos + 1.
    std::vector<MilValue> bounds;
    for (const MilValue& at : {pos, w.op("add", {{"x", pos}, {"y", w.scalarInt(1)}}, "int32", {1})})
        bounds.push_back(w.op("concat", {{"values", std::vector<MilValue>{w.ints({0, 0}), at, w.ints({0})}},
                                         {"axis", w.scalarInt(0)}, {"interleave", w.boolean(false)}},
                              "int32", {4}));
    const MilValue fresh = c.half ? w.op("cast", {{"x", k}, {"dtype", w.string("fp16")}}, "fp16", row) : k;
    auto s = w.stateInput("keys", ty, cache);
    auto old = w.op("read_state", {{"input", s}}, ty, cache);
    auto updated = w.op("slice_update",
                        {{"x", old}, {"update", fresh}, {"begin", bounds[0]}, {"end", bounds[1]},
                         {"begin_mask", w.bools({true, true, false, true})}, {"end_mask", w.bools({true, true, false, true})}},
                        ty, cache);
    w.opN("write_state", {{"data", updated}, {"input", s}}, {});
    const MilValue keys = c.half ? w.op("cast", {{"x", updated}, {"dtype", w.string("fp32")}}, "fp32", cache) : updated;
    if (c.form == ScoreForm::alsoOutput) w.output(w.op("identity", {{"x", keys}}, "fp32", cache, "cache"));
    w.output(w.op("scaled_dot_product_attention", {{"query", q}, {"key", keys}, {"value", keys}}, "fp32",
                  {d.B, d.H, queryRows(c.form), d.E}, "att"));
    auto product = [&](const MilValue& x, const MilValue& y, bool transposeY, std::vector<std::int64_t> shape) {
        w.output(w.op("matmul", {{"x", x}, {"y", y}, {"transpose_x", w.boolean(false)}, {"transpose_y", w.boolean(transposeY)}},
                      "fp32", std::move(shape), "scores"));
    };
    if (c.form == ScoreForm::weighted) product(p, keys, false, {d.B, d.H, 1, d.E});
    else if (c.form == ScoreForm::cacheAsX) product(keys, q, true, {d.B, d.H, d.S, 1});
    else product(q, keys, true, {d.B, d.H, queryRows(c.form), d.S});
    return w.write(dir / ("scores" + std::to_string(static_cast<int>(c.form)) + ty + ".mlmodelc"));
}

// The form's scores in double, with the error bound of fp32 sums of the same terms.
void referenceScores(ScoreDims d, ScoreForm f, const std::vector<float>& q, const std::vector<float>& p,
                     const std::vector<float>& cache, std::vector<double>& want, std::vector<double>& bound) {
    want.clear();
    bound.clear();
    const std::int64_t L = queryRows(f);
    auto key = [&](std::int64_t bh, std::int64_t s, std::int64_t e) { return double(cache[static_cast<std::size_t>((bh * d.S + s) * d.E + e)]); };
    for (std::int64_t bh = 0; bh < d.B * d.H; ++bh) {
        if (f == ScoreForm::weighted) {
            for (std::int64_t e = 0; e < d.E; ++e) {
                double acc = 0, mag = 0;
                for (std::int64_t s = 0; s < d.S; ++s) {
                    const double t = p[static_cast<std::size_t>(bh * d.S + s)] * key(bh, s, e);
                    acc += t;
                    mag += std::abs(t);
                }
                want.push_back(acc);
                bound.push_back(static_cast<double>(d.S) * 0x1p-23 * mag);
            }
            continue;
        }
        for (std::int64_t l = 0; l < L; ++l)
            for (std::int64_t s = 0; s < d.S; ++s) {
                double acc = 0, mag = 0;
                for (std::int64_t e = 0; e < d.E; ++e) {
                    const double t = q[static_cast<std::size_t>((bh * L + l) * d.E + e)] * key(bh, s, e);
                    acc += t;
                    mag += std::abs(t);
                }
                want.push_back(acc);
                bound.push_back(static_cast<double>(d.E) * 0x1p-23 * mag + 1e-30);
            }
    }
}

// The named outputs of a prediction, the same at every thread count (the
// step runs again at each: it writes the same row).
std::vector<std::vector<float>> atEveryThreadCount(const MLModel& model, const MLState& state, const MLDictionaryFeatureProvider& in,
                                                   const std::vector<std::string>& names) {
    std::vector<std::vector<float>> first;
    for (std::size_t threads : {1, 2, 3, 7, 15}) {
        platform::accel::setMaxParallelism(threads);
        const auto out = model.prediction(in, state);
        for (std::size_t i = 0; i < names.size(); ++i) {
            const auto v = out.multiArray(names[i])->toFloats();
            if (first.size() == i) first.push_back(v);
            EXPECT_EQ(v, first[i]) << names[i] << " at " << threads << " threads";
        }
    }
    platform::accel::setMaxParallelism(0);
    return first;
}

void checkScores(ScoreDims d) {
    testsupport::TempDirectory dir;
    const ScoreForm forms[] = {ScoreForm::alsoOutput, ScoreForm::oneRow, ScoreForm::twoRows, ScoreForm::weighted,
                               ScoreForm::cacheAsX};
    const auto cacheCount = static_cast<std::size_t>(d.B * d.H * d.S * d.E);
    for (bool half : {true, false}) {
        SCOPED_TRACE(half ? "fp16 state" : "fp32 state");
        std::vector<MLModel> models;
        std::vector<MLState> states;
        for (ScoreForm f : forms) {
            const auto path = writeScores(dir.path(), d, {f, half});
            // The rewrite: matmul reads the state's memory unless the cache is its x or another reader sees it.
            const bool shared = f != ScoreForm::alsoOutput && f != ScoreForm::cacheAsX;
            EXPECT_EQ(testsupport::stateMemoryReads(path, "matmul"), shared ? 1u : 0u) << static_cast<int>(f);
            EXPECT_EQ(testsupport::stateMemoryInputs(path), shared ? 1u : 0u) << static_cast<int>(f);
            models.push_back(MLModel::load(path));
            states.push_back(models.back().newState());
        }
        std::vector<float> cache(cacheCount, 0);
        for (std::int64_t pos : {std::int64_t{0}, std::int64_t{3}, d.S - 1, std::int64_t{1}}) {
            SCOPED_TRACE("pos " + std::to_string(pos));
            const auto seed = static_cast<unsigned>(pos);
            const auto k = testsupport::randomValues(static_cast<std::size_t>(d.B * d.H * d.E), 20 + seed, 1.5f);
            const auto p = testsupport::randomValues(static_cast<std::size_t>(d.B * d.H * d.S), 30 + seed);
            for (std::int64_t bh = 0; bh < d.B * d.H; ++bh)
                for (std::int64_t e = 0; e < d.E; ++e) {
                    const float v = k[static_cast<std::size_t>(bh * d.E + e)];
                    cache[static_cast<std::size_t>((bh * d.S + pos) * d.E + e)] =
                        half ? platform::accel::halfToFloat(platform::accel::floatToHalf(v)) : v;
                }
            std::vector<float> opByOp;
            for (std::size_t f = 0; f < models.size(); ++f) {
                SCOPED_TRACE("form " + std::to_string(static_cast<int>(forms[f])));
                const std::int64_t L = queryRows(forms[f]);
                const auto q = testsupport::randomValues(static_cast<std::size_t>(d.B * d.H * L * d.E), 10 + seed, 2.0f);
                MLMultiArray at({1}, MLMultiArrayDataType::Int32);
                at.setValue(0, static_cast<double>(pos));
                const MLDictionaryFeatureProvider in({{"q", optest::array({d.B, d.H, L, d.E}, q)},
                                                      {"k", optest::array({d.B, d.H, 1, d.E}, k)},
                                                      {"p", optest::array({d.B, d.H, 1, d.S}, p)},
                                                      {"pos", at}});
                const auto first = atEveryThreadCount(models[f], states[f], in, {"scores"})[0];
                std::vector<double> want, bound;
                referenceScores(d, forms[f], q, p, cache, want, bound);
                ASSERT_EQ(first.size(), want.size());
                int bad = 0;
                for (std::size_t i = 0; i < want.size(); ++i) bad += !(std::abs(first[i] - want[i]) <= bound[i]);
                EXPECT_EQ(bad, 0);
                // One query row over the state's memory: the bits of the graph run op by op.
                if (forms[f] == ScoreForm::alsoOutput) opByOp = first;
                if (forms[f] == ScoreForm::oneRow) {
                    EXPECT_EQ(first, opByOp);
                }
                EXPECT_EQ(states[f].multiArray("keys")->toFloats(), cache);
            }
        }
    }
}

// softmax(q k^T) k per head over the [B * H, S, E] cache, in double.
std::vector<double> attendKeys(ScoreDims d, const std::vector<float>& q, const std::vector<float>& cache) {
    std::vector<double> out;
    for (std::int64_t bh = 0; bh < d.B * d.H; ++bh) {
        std::vector<double> w(static_cast<std::size_t>(d.S));
        double top = -1e300, sum = 0;
        for (std::int64_t s = 0; s < d.S; ++s) {
            double dot = 0;
            for (std::int64_t e = 0; e < d.E; ++e)
                dot += double(q[static_cast<std::size_t>(bh * d.E + e)]) * cache[static_cast<std::size_t>((bh * d.S + s) * d.E + e)];
            top = std::max(top, w[static_cast<std::size_t>(s)] = dot);
        }
        for (auto& x : w) sum += (x = std::exp(x - top));
        for (std::int64_t e = 0; e < d.E; ++e) {
            double acc = 0;
            for (std::int64_t s = 0; s < d.S; ++s)
                acc += w[static_cast<std::size_t>(s)] / sum * cache[static_cast<std::size_t>((bh * d.S + s) * d.E + e)];
            out.push_back(acc);
        }
    }
    return out;
}

// A "keys" state of d's shape whose row at position 0 takes input "k", and
// the updated cache: {the state, the cache}.
std::pair<MilValue, MilValue> firstRowWritten(ModelWriter& w, ScoreDims d, bool half) {
    const std::string ty = half ? "fp16" : "fp32";
    const std::vector<std::int64_t> row{d.B, d.H, 1, d.E}, cache{d.B, d.H, d.S, d.E};
    auto k = w.input("k", "fp32", row);
    auto s = w.stateInput("keys", ty, cache);
    const MilValue fresh = half ? w.op("cast", {{"x", k}, {"dtype", w.string("fp16")}}, "fp16", row) : k;
    auto updated = w.op("slice_update",
                        {{"x", w.op("read_state", {{"input", s}}, ty, cache)}, {"update", fresh}, {"begin", w.ints({0, 0, 0, 0})},
                         {"end", w.ints({static_cast<int>(d.B), static_cast<int>(d.H), 1, static_cast<int>(d.E)})}},
                        ty, cache);
    w.opN("write_state", {{"data", updated}, {"input", s}}, {});
    return {s, updated};
}

MilValue asFloats(ModelWriter& w, bool half, const MilValue& v, const std::vector<std::int64_t>& shape) {
    return half ? w.op("cast", {{"x", v}, {"dtype", w.string("fp32")}}, "fp32", shape) : v;
}

// A step's inputs q and k (from `seed`), and `held` made the cache it
// leaves (k at position 0): {q, the inputs}.
std::pair<std::vector<float>, MLDictionaryFeatureProvider> firstRowStep(ScoreDims d, bool half, unsigned seed, std::vector<float>& held) {
    const std::vector<std::int64_t> row{d.B, d.H, 1, d.E};
    const auto q = testsupport::randomValues(static_cast<std::size_t>(d.B * d.H * d.E), seed, 2.0f);
    const auto k = testsupport::randomValues(static_cast<std::size_t>(d.B * d.H * d.E), seed + 1000, 1.5f);
    for (std::int64_t bh = 0; bh < d.B * d.H; ++bh)
        for (std::int64_t e = 0; e < d.E; ++e) {
            const float v = k[static_cast<std::size_t>(bh * d.E + e)];
            held[static_cast<std::size_t>(bh * d.S * d.E + e)] = half ? platform::accel::halfToFloat(platform::accel::floatToHalf(v)) : v;
        }
    return {q, MLDictionaryFeatureProvider({{"q", optest::array(row, q)}, {"k", optest::array(row, k)}})};
}

// A graph over the "keys" state made by `build(w, returned)`, as it is and
// with its cache also returned (run op by op), loaded with a state each;
// in the first, `shared` inputs of each step of the `types` read the
// state's memory.
template <class Build>
std::pair<std::vector<MLModel>, std::vector<MLState>> withAndWithoutSharing(const std::filesystem::path& dir, bool half,
                                                                            const std::vector<std::string>& types, std::size_t shared,
                                                                            Build build) {
    std::pair<std::vector<MLModel>, std::vector<MLState>> loaded;
    for (bool returned : {false, true}) {
        ModelWriter w("ios18", ModelWriter::Style::modern);
        build(w, returned);
        const auto path = w.write(dir / (std::string(half ? "fp16" : "fp32") + (returned ? "returned" : "") + ".mlmodelc"));
        for (const auto& type : types) EXPECT_EQ(testsupport::stateMemoryReads(path, type), returned ? 0u : shared) << type;
        loaded.first.push_back(MLModel::load(path));
        loaded.second.push_back(loaded.first.back().newState());
    }
    return loaded;
}

// Attention written as matmul, softmax and matmul over the state (a
// converter's form) runs as one attention over the state's memory, with
// the bits of the same graph whose cache is also returned.
TEST(StateScores, AttentionWrittenAsProductsReadsTheStateMemory) {
    const ScoreDims d{2, 3, 37, 20};
    testsupport::TempDirectory dir;
    const std::vector<std::int64_t> row{d.B, d.H, 1, d.E}, cache{d.B, d.H, d.S, d.E};
    for (bool half : {true, false}) {
        SCOPED_TRACE(half ? "fp16 state" : "fp32 state");
        const auto [models, states] = withAndWithoutSharing(dir.path(), half, {"matmul"}, 1, [&](ModelWriter& w, bool returned) {
            auto q = w.input("q", "fp32", row);
            const MilValue keys = asFloats(w, half, firstRowWritten(w, d, half).second, cache);
            if (returned) w.output(w.op("identity", {{"x", keys}}, "fp32", cache, "cache"));
            auto scores = w.op("matmul", {{"x", q}, {"y", keys}, {"transpose_x", w.boolean(false)}, {"transpose_y", w.boolean(true)}},
                               "fp32", {d.B, d.H, 1, d.S});
            auto probs = w.op("softmax", {{"x", scores}, {"axis", w.scalarInt(-1)}}, "fp32", {d.B, d.H, 1, d.S});
            w.output(w.op("matmul", {{"x", probs}, {"y", keys}, {"transpose_x", w.boolean(false)}, {"transpose_y", w.boolean(false)}},
                          "fp32", row, "att"));
        });
        std::vector<float> held(static_cast<std::size_t>(d.B * d.H * d.S * d.E), 0);
        for (unsigned step = 0; step < 3; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            const auto [q, in] = firstRowStep(d, half, 40 + step, held);
            const auto want = attendKeys(d, q, held);
            std::vector<float> results[2];
            for (std::size_t m = 0; m < 2; ++m) {
                results[m] = atEveryThreadCount(models[m], states[m], in, {"att"})[0];
                ASSERT_EQ(results[m].size(), want.size());
                int bad = 0;
                for (std::size_t i = 0; i < want.size(); ++i) bad += !(std::abs(results[m][i] - want[i]) <= 2e-5);
                EXPECT_EQ(bad, 0);
                EXPECT_EQ(states[m].multiArray("keys")->toFloats(), held);
            }
            EXPECT_EQ(results[0], results[1]);
        }
    }
}

// The state read again after its write (the converters' form): attention
// and the scores read the state's memory when nothing else reads that
// value, with the bits of the graph whose value is also returned.
TEST(StateScores, AStateReadAgainAfterItsWriteIsReadInPlace) {
    const ScoreDims d{2, 16, 300, 64};
    testsupport::TempDirectory dir;
    const std::vector<std::int64_t> row{d.B, d.H, 1, d.E}, cache{d.B, d.H, d.S, d.E};
    for (bool half : {true, false}) {
        SCOPED_TRACE(half ? "fp16 state" : "fp32 state");
        // An fp32 state's memory is handed out as the value itself.
        const std::size_t shared = half ? 1 : 0;
        auto build = [&](ModelWriter& w, bool returned) {
            auto q = w.input("q", "fp32", row);
            const MilValue s = firstRowWritten(w, d, half).first;
            const MilValue keys = asFloats(w, half, w.op("read_state", {{"input", s}}, half ? "fp16" : "fp32", cache), cache);
            if (returned) w.output(w.op("identity", {{"x", keys}}, "fp32", cache, "cache"));
            w.output(w.op("scaled_dot_product_attention", {{"query", q}, {"key", keys}, {"value", keys}}, "fp32", row, "att"));
            w.output(w.op("matmul", {{"x", q}, {"y", keys}, {"transpose_x", w.boolean(false)}, {"transpose_y", w.boolean(true)}},
                          "fp32", {d.B, d.H, 1, d.S}, "scores"));
        };
        const auto [models, states] = withAndWithoutSharing(dir.path(), half, {"matmul", "scaled_dot_product_attention"}, shared, build);
        std::vector<float> held(static_cast<std::size_t>(d.B * d.H * d.S * d.E), 0);
        for (unsigned step = 0; step < 3; ++step) {
            SCOPED_TRACE("step " + std::to_string(step));
            const auto [q, in] = firstRowStep(d, half, 60 + step, held);
            std::vector<double> want, bound;
            referenceScores(d, ScoreForm::oneRow, q, {}, held, want, bound);
            std::vector<std::vector<float>> outs[2];
            for (std::size_t m = 0; m < 2; ++m) {
                outs[m] = atEveryThreadCount(models[m], states[m], in, {"att", "scores"});
                ASSERT_EQ(outs[m][1].size(), want.size());
                int bad = 0;
                for (std::size_t i = 0; i < want.size(); ++i) bad += !(std::abs(outs[m][1][i] - want[i]) <= bound[i]);
                EXPECT_EQ(bad, 0);
                EXPECT_EQ(states[m].multiArray("keys")->toFloats(), held);
            }
            EXPECT_EQ(outs[0], outs[1]);
        }
    }
}

class StateScores : public ::testing::TestWithParam<ScoreDims> {};

// With the row kernels, then on a machine without them.
TEST_P(StateScores, ProductsOverTheStateGiveWhatTheGraphGives) {
    checkScores(GetParam());
    platform::accel::overrideIsa(platform::accel::Isa::generic);
    {
        SCOPED_TRACE("portable kernels");
        checkScores(GetParam());
    }
    platform::accel::overrideIsa(std::nullopt);
}

// Sixteen heads of 64 over runs of positions with a short last run; three
// heads of 20 (a tail of lanes) over fewer positions than a run.
INSTANTIATE_TEST_SUITE_P(Shapes, StateScores, ::testing::Values(ScoreDims{2, 16, 520, 64}, ScoreDims{2, 3, 37, 20}));

}  // namespace
