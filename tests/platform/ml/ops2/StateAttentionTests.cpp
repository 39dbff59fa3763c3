// Attention over key/value caches held in fp16 states: read_state ->
// slice_update at a position -> write_state (or coreml_update_state) ->
// (cast to fp32) -> scaled_dot_product_attention. The planner lets attention read the state's
// memory once the write has stored the update; every step must give what
// the graph gives run op by op: the model whose key cast also feeds an
// output is not rewritten for the key, and all results must match a direct
// reference over several steps, with dead mask tails (-inf, a large finite
// value), holes, fully masked rows and updates fp16 cannot hold exactly.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>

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

struct KvDims {
    std::int64_t H, S, E;
};

// How the cache reaches attention.
enum class KvForm {
    cast,           // the fp16 row written, the cache cast to fp32 for attention
    castAndOutput,  // the same, with the key cache also returned (its cast keeps a second consumer)
    direct,         // attention reads the fp16 cache itself
    fine,           // the row plus 2^-12 as fp16: the state rounds it, the value keeps it
    update,         // coreml_update_state, its result cast for attention
};

float roundHalf(float v) { return platform::accel::halfToFloat(platform::accel::floatToHalf(v)); }

// The bounds of the row at `pos` in a [1, H, S, E] cache: [0, 0, pos, 0] to [0, 0, pos + 1, 0].
std::pair<MilValue, MilValue> rowBounds(ModelWriter& w, const MilValue& pos) {
    auto next = w.op("add", {{"x", pos}, {"y", w.scalarInt(1)}}, "int32", {1});
    auto at = [&](const MilValue& p) {
        return w.op("concat", {{"values", std::vector<MilValue>{w.ints({0, 0}), p, w.ints({0})}}, {"axis", w.scalarInt(0)},
                               {"interleave", w.boolean(false)}},
                    "int32", {4});
    };
    return {at(pos), at(next)};
}

std::filesystem::path writeKv(const std::filesystem::path& dir, KvDims d, KvForm form) {
    ModelWriter w("ios18", ModelWriter::Style::modern);
    const std::vector<std::int64_t> row{1, d.H, 1, d.E}, cache{1, d.H, d.S, d.E};
    auto q = w.input("q", "fp32", row);
    auto k = w.input("k", "fp32", row);
    auto v = w.input("v", "fp32", row);
    auto pos = w.input("pos", "int32", {1});
    auto mask = w.input("mask", "fp32", {1, 1, 1, d.S});
    const auto [begin, end] = rowBounds(w, pos);
    MilValue kv[2];
    for (int i = 0; i < 2; ++i) {
        MilValue half = w.op("cast", {{"x", i == 0 ? k : v}, {"dtype", w.string("fp16")}}, "fp16", row);
        if (form == KvForm::fine) half = w.op("add", {{"x", half}, {"y", w.scalar(1.0f / 4096)}}, "fp16", row);
        auto s = w.stateInput(i == 0 ? "key" : "value", "fp16", cache);
        auto old = w.op("read_state", {{"input", s}}, "fp16", cache);
        auto updated = w.op("slice_update",
                            {{"x", old}, {"update", half}, {"begin", begin}, {"end", end},
                             {"begin_mask", w.bools({true, true, false, true})}, {"end_mask", w.bools({true, true, false, true})}},
                            "fp16", cache);
        if (form == KvForm::update) updated = w.op("coreml_update_state", {{"state", s}, {"value", updated}}, "fp16", cache);
        else w.opN("write_state", {{"data", updated}, {"input", s}}, {});
        kv[i] = form == KvForm::direct || form == KvForm::fine
                    ? updated
                    : w.op("cast", {{"x", updated}, {"dtype", w.string("fp32")}}, "fp32", cache,
                           i == 0 && form == KvForm::castAndOutput ? "keys" : "");
        if (i == 0 && form == KvForm::castAndOutput) w.output(kv[i]);
    }
    w.output(w.op("scaled_dot_product_attention", {{"query", q}, {"key", kv[0]}, {"value", kv[1]}, {"attn_mask", mask}},
                  "fp32", row, "att"));
    return w.write(dir / (std::to_string(static_cast<int>(form)) + ".mlmodelc"));
}

// softmax(q k^T / sqrt(E) + mask) v per head, in double (NaN when every position is masked).
std::vector<float> attendAll(KvDims d, const std::vector<float>& q, const std::vector<float>& k, const std::vector<float>& v,
                             const std::vector<float>& mask) {
    std::vector<float> out(static_cast<std::size_t>(d.H * d.E));
    for (std::int64_t h = 0; h < d.H; ++h) {
        std::vector<double> w(static_cast<std::size_t>(d.S));
        double m = -std::numeric_limits<double>::infinity();
        for (std::int64_t s = 0; s < d.S; ++s) {
            double dot = 0;
            for (std::int64_t e = 0; e < d.E; ++e) dot += double(q[h * d.E + e]) * k[(h * d.S + s) * d.E + e];
            w[s] = dot / std::sqrt(double(d.E)) + mask[s];
            m = std::max(m, w[s]);
        }
        double sum = 0;
        for (auto& x : w) sum += (x = std::exp(x - m));
        for (std::int64_t e = 0; e < d.E; ++e) {
            double acc = 0;
            for (std::int64_t s = 0; s < d.S; ++s) acc += w[s] / sum * v[(h * d.S + s) * d.E + e];
            out[h * d.E + e] = static_cast<float>(acc);
        }
    }
    return out;
}

// Step t's mask over S positions with `pos` the newest: zeros up to pos, then
// -1e4 (so those weights come out exactly zero), or -inf with a hole, or all -inf.
std::vector<float> kvMask(std::int64_t S, std::int64_t pos, int kind) {
    const float inf = std::numeric_limits<float>::infinity();
    std::vector<float> m(static_cast<std::size_t>(S));
    for (std::int64_t s = 0; s < S; ++s) {
        if (kind == 0) m[s] = s <= pos ? 0.0f : -1e4f;
        else if (kind == 1) m[s] = s <= pos && s != pos / 2 + 1 ? -0.125f * static_cast<float>(s % 3) : -inf;
        else m[s] = -inf;
    }
    if (kind == 1 && pos == 0) m[0] = 0;
    return m;
}

bool closeOrBothNaN(float a, float b, float tol) { return (std::isnan(a) && std::isnan(b)) || std::abs(a - b) <= tol; }

void checkStateAttention(KvDims d) {
    testsupport::TempDirectory dir;
    const KvForm forms[] = {KvForm::castAndOutput, KvForm::cast, KvForm::direct, KvForm::fine, KvForm::update};
    std::vector<MLModel> models;
    std::vector<MLState> states;
    for (KvForm f : forms) {
        const auto path = writeKv(dir.path(), d, f);
        // The rewrite: both caches read as state memory, except the key whose cast also feeds an output.
        EXPECT_EQ(testsupport::stateMemoryInputs(path), f == KvForm::castAndOutput ? 1u : 2u) << static_cast<int>(f);
        models.push_back(MLModel::load(path));
        states.push_back(models.back().newState());
    }
    const auto rowCount = static_cast<std::size_t>(d.H * d.E);
    const auto cacheCount = static_cast<std::size_t>(d.H * d.S * d.E);
    // What the states hold: the plain forms' and the fine form's.
    std::vector<float> keys(cacheCount, 0), values(cacheCount, 0), fineKeys(cacheCount, 0), fineValues(cacheCount, 0);
    const std::int64_t positions[] = {0, 1, 2, 5, 3, d.S - 1, 4};
    for (std::size_t t = 0; t < std::size(positions); ++t) {
        const std::int64_t pos = positions[t];
        const int kind = static_cast<int>(t % 3);
        SCOPED_TRACE("step " + std::to_string(t) + ", mask " + std::to_string(kind));
        const auto q = testsupport::randomValues(rowCount, 100 + static_cast<unsigned>(t), 2.0f);
        const auto k = testsupport::randomValues(rowCount, 200 + static_cast<unsigned>(t), 1.5f);
        const auto v = testsupport::randomValues(rowCount, 300 + static_cast<unsigned>(t));
        const auto mask = kvMask(d.S, pos, kind);
        MLMultiArray p({1}, MLMultiArrayDataType::Int32);
        p.setValue(0, static_cast<double>(pos));
        const MLDictionaryFeatureProvider in({{"q", optest::array({1, d.H, 1, d.E}, q)},
                                              {"k", optest::array({1, d.H, 1, d.E}, k)},
                                              {"v", optest::array({1, d.H, 1, d.E}, v)},
                                              {"pos", p},
                                              {"mask", optest::array({1, 1, 1, d.S}, mask)}});
        // What attention sees: the states' rows, and in the fine form this
        // step's row as the value holds it (unrounded).
        std::vector<float> seenKeys = fineKeys, seenValues = fineValues;
        for (std::int64_t h = 0; h < d.H; ++h)
            for (std::int64_t e = 0; e < d.E; ++e) {
                const auto c = static_cast<std::size_t>((h * d.S + pos) * d.E + e), r = static_cast<std::size_t>(h * d.E + e);
                keys[c] = roundHalf(k[r]);
                values[c] = roundHalf(v[r]);
                seenKeys[c] = keys[c] + 1.0f / 4096;
                seenValues[c] = values[c] + 1.0f / 4096;
                fineKeys[c] = roundHalf(seenKeys[c]);
                fineValues[c] = roundHalf(seenValues[c]);
            }
        EXPECT_NE(seenKeys, fineKeys);  // the fine rows are not fp16 values
        const auto want = attendAll(d, q, keys, values, mask);
        const auto wantFine = attendAll(d, q, seenKeys, seenValues, mask);
        std::vector<float> plain;
        for (std::size_t f = 0; f < models.size(); ++f) {
            SCOPED_TRACE("form " + std::to_string(f));
            const auto out = models[f].prediction(in, states[f]);
            const auto att = out.multiArray("att")->toFloats();
            const bool fine = forms[f] == KvForm::fine;
            const auto& expected = fine ? wantFine : want;
            ASSERT_EQ(att.size(), expected.size());
            int bad = 0;
            for (std::size_t i = 0; i < att.size(); ++i) bad += !closeOrBothNaN(att[i], expected[i], 2e-5f);
            EXPECT_EQ(bad, 0);
            if (kind == 2) {
                EXPECT_TRUE(std::isnan(att[0]));
            }
            // The rewritten graphs and the plain one agree to rounding.
            if (forms[f] == KvForm::castAndOutput) plain = att;
            if (forms[f] == KvForm::cast || forms[f] == KvForm::direct || forms[f] == KvForm::update) {
                bad = 0;
                for (std::size_t i = 0; i < att.size(); ++i) bad += !closeOrBothNaN(att[i], plain[i], 1e-6f);
                EXPECT_EQ(bad, 0);
            }
            if (forms[f] == KvForm::castAndOutput) {
                EXPECT_EQ(out.multiArray("keys")->toFloats(), keys);
            }
            // The states hold the rows in fp16.
            EXPECT_EQ(states[f].multiArray("key")->toFloats(), fine ? fineKeys : keys);
            EXPECT_EQ(states[f].multiArray("value")->toFloats(), fine ? fineValues : values);
        }
    }
}

// The heads split over the pool or all on the caller: the same bits.
TEST(StateAttention, ResultsDoNotDependOnTheThreadCount) {
    const KvDims d{16, 128, 64};
    testsupport::TempDirectory dir;
    const auto model = MLModel::load(writeKv(dir.path(), d, KvForm::cast));
    std::vector<float> results[2];
    MLState states[2] = {model.newState(), model.newState()};
    for (std::size_t run = 0; run < 2; ++run) {
        platform::accel::setMaxParallelism(run == 0 ? 1 : 0);
        for (std::int64_t pos : {0, 7, 3, 127}) {
            const auto rowCount = static_cast<std::size_t>(d.H * d.E);
            MLMultiArray p({1}, MLMultiArrayDataType::Int32);
            p.setValue(0, static_cast<double>(pos));
            const MLDictionaryFeatureProvider in(
                {{"q", optest::array({1, d.H, 1, d.E}, testsupport::randomValues(rowCount, 1 + static_cast<unsigned>(pos), 2.0f))},
                 {"k", optest::array({1, d.H, 1, d.E}, testsupport::randomValues(rowCount, 2 + static_cast<unsigned>(pos)))},
                 {"v", optest::array({1, d.H, 1, d.E}, testsupport::randomValues(rowCount, 3 + static_cast<unsigned>(pos)))},
                 {"pos", p},
                 {"mask", optest::array({1, 1, 1, d.S}, kvMask(d.S, pos, 0))}});
            const auto att = model.prediction(in, states[run]).multiArray("att")->toFloats();
            results[run].insert(results[run].end(), att.begin(), att.end());
        }
    }
    platform::accel::setMaxParallelism(0);
    EXPECT_EQ(results[0], results[1]);
    EXPECT_EQ(states[0].multiArray("key")->toFloats(), states[1].multiArray("key")->toFloats());
    EXPECT_EQ(states[0].multiArray("value")->toFloats(), states[1].multiArray("value")->toFloats());
}

class StateAttention : public ::testing::TestWithParam<KvDims> {};

// With the row kernels, then on a machine without them (the fp16 cache widened first).
TEST_P(StateAttention, ReadingTheStateGivesWhatTheGraphGives) {
    checkStateAttention(GetParam());
    platform::accel::overrideIsa(platform::accel::Isa::generic);
    {
        SCOPED_TRACE("portable kernels");
        checkStateAttention(GetParam());
    }
    platform::accel::overrideIsa(std::nullopt);
}

// Sixteen heads of 64 over 128 positions split over the pool; three odd
// heads run on the caller with a tail of lanes.
INSTANTIATE_TEST_SUITE_P(Shapes, StateAttention, ::testing::Values(KvDims{16, 128, 64}, KvDims{3, 37, 20}));

}  // namespace

namespace {

// One cache read by attention as both key and value, in forms the planner
// must leave alone (0 state-memory inputs) and forms it may rewrite.
enum class OneCache {
    beforeWrite,   // attention reads the update before the write stores it
    otherReader,   // the update also feeds a relu that is returned
    writeBetween,  // another value is written to the state before attention
    twoUpdates,    // two slice_updates in the chain
    castToHalf,    // attention reads a cast to fp16, not to fp32
    keyAndValue,   // rewritten: one fp16 cache as key and value
    floatState,    // rewritten: an fp32 state, read directly
};

std::filesystem::path writeOneCache(const std::filesystem::path& dir, KvDims d, OneCache form) {
    ModelWriter w("ios18", ModelWriter::Style::modern);
    const std::string ty = form == OneCache::floatState ? "fp32" : "fp16";
    const std::vector<std::int64_t> row{1, d.H, 1, d.E}, cache{1, d.H, d.S, d.E};
    auto q = w.input("q", "fp32", row);
    auto k = w.input("k", "fp32", row);
    auto z = w.input("z", "fp32", cache);
    auto pos = w.input("pos", "int32", {1});
    auto mask = w.input("mask", "fp32", {1, 1, 1, d.S});
    const auto [begin, end] = rowBounds(w, pos);
    auto toState = [&](const MilValue& x, std::vector<std::int64_t> shape) {
        return ty == "fp32" ? x : w.op("cast", {{"x", x}, {"dtype", w.string("fp16")}}, "fp16", std::move(shape));
    };
    const MilValue half = toState(k, row);
    auto s = w.stateInput("kv", ty, cache);
    auto updated = w.op("read_state", {{"input", s}}, ty, cache);
    for (int i = 0; i < (form == OneCache::twoUpdates ? 2 : 1); ++i)
        updated = w.op("slice_update",
                       {{"x", updated}, {"update", half}, {"begin", begin}, {"end", end},
                        {"begin_mask", w.bools({true, true, false, true})}, {"end_mask", w.bools({true, true, false, true})}},
                       ty, cache);
    auto attend = [&] {
        MilValue kv = updated;
        if (form == OneCache::castToHalf) kv = w.op("cast", {{"x", updated}, {"dtype", w.string("fp16")}}, "fp16", cache);
        else if (ty == "fp16") kv = w.op("cast", {{"x", updated}, {"dtype", w.string("fp32")}}, "fp32", cache);
        w.output(w.op("scaled_dot_product_attention", {{"query", q}, {"key", kv}, {"value", kv}, {"attn_mask", mask}}, "fp32",
                      row, "att"));
    };
    if (form == OneCache::beforeWrite) attend();
    w.opN("write_state", {{"data", updated}, {"input", s}}, {});
    if (form == OneCache::writeBetween) w.opN("write_state", {{"data", toState(z, cache)}, {"input", s}}, {});
    if (form == OneCache::otherReader) w.output(w.op("relu", {{"x", updated}}, ty, cache, "r"));
    if (form != OneCache::beforeWrite) attend();
    return w.write(dir / ("one" + std::to_string(static_cast<int>(form)) + ".mlmodelc"));
}

// Every form, with two states taking turns on one model: attention sees the
// value the graph makes, the state holds the updated cache (or z, written
// after it) in its own precision.
TEST(StateAttention, OnlyAttentionAfterTheWriteReadsTheStateMemory) {
    const KvDims d{3, 21, 20};
    testsupport::TempDirectory dir;
    const OneCache forms[] = {OneCache::beforeWrite, OneCache::otherReader, OneCache::writeBetween, OneCache::twoUpdates,
                              OneCache::castToHalf,  OneCache::keyAndValue, OneCache::floatState};
    const auto rowCount = static_cast<std::size_t>(d.H * d.E);
    const auto cacheCount = static_cast<std::size_t>(d.H * d.S * d.E);
    for (OneCache form : forms) {
        SCOPED_TRACE("form " + std::to_string(static_cast<int>(form)));
        const auto path = writeOneCache(dir.path(), d, form);
        const bool rewritten = form == OneCache::keyAndValue || form == OneCache::floatState;
        EXPECT_EQ(testsupport::stateMemoryInputs(path), rewritten ? 1u : 0u);
        auto model = MLModel::load(path);
        MLState states[2] = {model.newState(), model.newState()};
        std::vector<float> caches[2] = {std::vector<float>(cacheCount, 0), std::vector<float>(cacheCount, 0)};
        const auto z = testsupport::randomValues(cacheCount, 7, 0.5f);
        const auto round = [&](float x) { return form == OneCache::floatState ? x : roundHalf(x); };
        const std::int64_t positions[] = {0, 4, 1, 20, 2, 3};
        for (std::size_t t = 0; t < std::size(positions); ++t) {
            const std::int64_t pos = positions[t];
            const std::size_t which = t % 2;
            SCOPED_TRACE("step " + std::to_string(t));
            const auto q = testsupport::randomValues(rowCount, 10 + static_cast<unsigned>(t), 2.0f);
            const auto k = testsupport::randomValues(rowCount, 20 + static_cast<unsigned>(t), 1.5f);
            const auto mask = kvMask(d.S, pos, static_cast<int>(t % 2));
            MLMultiArray p({1}, MLMultiArrayDataType::Int32);
            p.setValue(0, static_cast<double>(pos));
            const MLDictionaryFeatureProvider in({{"q", optest::array({1, d.H, 1, d.E}, q)},
                                                  {"k", optest::array({1, d.H, 1, d.E}, k)},
                                                  {"z", optest::array({1, d.H, d.S, d.E}, z)},
                                                  {"pos", p},
                                                  {"mask", optest::array({1, 1, 1, d.S}, mask)}});
            auto& cache = caches[which];
            for (std::int64_t h = 0; h < d.H; ++h)
                for (std::int64_t e = 0; e < d.E; ++e)
                    cache[static_cast<std::size_t>((h * d.S + pos) * d.E + e)] = round(k[static_cast<std::size_t>(h * d.E + e)]);
            const auto want = attendAll(d, q, cache, cache, mask);
            const auto out = model.prediction(in, states[which]);
            const auto att = out.multiArray("att")->toFloats();
            ASSERT_EQ(att.size(), want.size());
            int bad = 0;
            for (std::size_t i = 0; i < att.size(); ++i) bad += !closeOrBothNaN(att[i], want[i], 2e-5f);
            EXPECT_EQ(bad, 0);
            if (form == OneCache::otherReader) {
                auto relu = cache;
                for (auto& x : relu) x = std::max(x, 0.0f);
                EXPECT_EQ(out.multiArray("r")->toFloats(), relu);
            }
            if (form == OneCache::writeBetween)
                for (std::size_t i = 0; i < cacheCount; ++i) cache[i] = round(z[i]);
            EXPECT_EQ(states[which].multiArray("kv")->toFloats(), cache);
        }
        // A position outside the cache is refused and leaves the state as it was.
        for (std::int64_t pos : {d.S, std::int64_t{2147483647}, -d.S - 1}) {
            MLMultiArray p({1}, MLMultiArrayDataType::Int32);
            p.setValue(0, static_cast<double>(pos));
            const MLDictionaryFeatureProvider in({{"q", optest::array({1, d.H, 1, d.E}, std::vector<float>(rowCount, 1))},
                                                  {"k", optest::array({1, d.H, 1, d.E}, std::vector<float>(rowCount, 1))},
                                                  {"z", optest::array({1, d.H, d.S, d.E}, z)},
                                                  {"pos", p},
                                                  {"mask", optest::array({1, 1, 1, d.S}, std::vector<float>(d.S, 0))}});
            EXPECT_THROW(model.prediction(in, states[0]), MLModelError) << pos;
            EXPECT_EQ(states[0].multiArray("kv")->toFloats(), caches[0]) << pos;
        }
    }
}

}  // namespace
