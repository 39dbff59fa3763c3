// Key/value caches in fp16 states written by a select whose cond picks whole
// rows (PocketTTS's flow LM: read_state -> cast to fp32 -> select at the
// step's position -> cast to fp16 -> write_state). The planner lets the
// write store only the picked rows; the states must hold the same bits as
// the forms it leaves alone (run op by op) and as the rows rounded directly,
// with values fp16 cannot hold (ties, subnormals, overflow, NaN), at every
// thread count and on the portable kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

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

constexpr std::int64_t S = 24, H = 3, E = 20;  // cache [1, S, H, E]

enum class Form {
    oneHot,      // cond: one_hot(position) > 0.5, as the converted flow LM writes it
    equal,       // cond: ramp == position
    prefix,      // cond: ramp <= position (several rows, adjacent)
    noCasts,     // the select over the fp16 value itself, written without casts
    halfRead,    // left alone: the fp16 cast is also returned
    perElement,  // left alone: cond [1, S, H, E] picks elements, not rows
    otherState,  // left alone: b is another state's value
};

bool rewritten(Form f) { return f != Form::halfRead && f != Form::perElement && f != Form::otherState; }

std::filesystem::path writeModel(const std::filesystem::path& dir, Form form) {
    ModelWriter w("ios18", ModelWriter::Style::modern);
    const std::vector<std::int64_t> cache{1, S, H, E}, rows{1, S, 1, 1};
    auto k = w.input("k", "fp32", {1, 1, H, E});
    auto pos = w.input("pos", "fp32", {1});
    auto st = w.stateInput("kv", "fp16", cache);
    auto other = w.stateInput("other", "fp16", cache);
    std::vector<float> ramp(static_cast<std::size_t>(S));
    for (std::size_t i = 0; i < ramp.size(); ++i) ramp[i] = static_cast<float>(i);
    auto r = w.constant("ramp", "fp32", rows, ramp);
    MilValue cond;
    if (form == Form::oneHot) {
        auto idx = w.op("cast", {{"x", pos}, {"dtype", w.string("int32")}}, "int32", {1});
        auto hot = w.op("one_hot", {{"indices", idx}, {"one_hot_vector_size", w.scalarInt(static_cast<std::int32_t>(S))},
                                    {"axis", w.scalarInt(-1)}, {"on_value", w.scalar(1.0f)}, {"off_value", w.scalar(0.0f)}},
                        "fp32", {1, S});
        auto hot4 = w.op("reshape", {{"x", hot}, {"shape", w.ints({1, static_cast<std::int32_t>(S), 1, 1})}}, "fp32", rows);
        cond = w.op("greater", {{"x", hot4}, {"y", w.scalar(0.5f)}}, "bool", rows);
    } else if (form == Form::prefix) {
        cond = w.op("less_equal", {{"x", r}, {"y", pos}}, "bool", rows);
    } else if (form == Form::perElement) {
        auto wide = w.op("tile", {{"x", r}, {"reps", w.ints({1, 1, static_cast<std::int32_t>(H), static_cast<std::int32_t>(E)})}},
                         "fp32", cache);
        cond = w.op("equal", {{"x", wide}, {"y", pos}}, "bool", cache);
    } else {
        cond = w.op("equal", {{"x", r}, {"y", pos}}, "bool", rows);
    }
    auto old = w.op("read_state", {{"input", form == Form::otherState ? other : st}}, "fp16", cache);
    if (form == Form::noCasts) {
        auto k16 = w.op("cast", {{"x", k}, {"dtype", w.string("fp16")}}, "fp16", {1, 1, H, E});
        auto y = w.op("select", {{"cond", cond}, {"a", k16}, {"b", old}}, "fp16", cache);
        w.opN("write_state", {{"data", y}, {"input", st}}, {});
        w.output(w.op("cast", {{"x", y}, {"dtype", w.string("fp32")}}, "fp32", cache, "keys"));
    } else {
        auto keys = w.op("cast", {{"x", old}, {"dtype", w.string("fp32")}}, "fp32", cache);
        auto y = w.op("select", {{"cond", cond}, {"a", k}, {"b", keys}}, "fp32", cache, "keys");
        auto y16 = w.op("cast", {{"x", y}, {"dtype", w.string("fp16")}}, "fp16", cache, form == Form::halfRead ? "keys16" : "");
        w.opN("write_state", {{"data", y16}, {"input", st}}, {});
        w.output(y);
        if (form == Form::halfRead) w.output(y16);
    }
    return w.write(dir / ("rows" + std::to_string(static_cast<int>(form)) + ".mlmodelc"));
}

std::vector<std::uint16_t> halves(const MLMultiArray& a) {
    EXPECT_EQ(a.dataType(), MLMultiArrayDataType::Float16);
    std::vector<std::uint16_t> h(static_cast<std::size_t>(a.count()));
    std::memcpy(h.data(), a.dataPointer(), h.size() * 2);
    return h;
}

std::vector<std::uint32_t> bitsOf(const MLMultiArray& a) {
    const auto f = a.toFloats();
    std::vector<std::uint32_t> b(f.size());
    std::memcpy(b.data(), f.data(), b.size() * 4);
    return b;
}

// Step t's new row: random values, with values fp16 rounds at ties, below
// its normal range, past its largest, and NaN.
std::vector<float> rowValues(unsigned t) {
    auto v = testsupport::randomValues(static_cast<std::size_t>(H * E), 40 + t, 3.0f);
    const float special[] = {1.0f + 1.0f / 2048, 1.0f + 3.0f / 2048, 3e-6f, -1e-7f, 65519.0f, 65520.0f, -1e6f,
                             std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(), -0.0f};
    for (std::size_t i = 0; i < std::size(special); ++i) v[(i * 7 + t) % v.size()] = special[i];
    return v;
}

bool picks(Form f, std::int64_t row, std::int64_t pos) { return f == Form::prefix ? row <= pos : row == pos; }

struct Steps {
    std::vector<std::uint16_t> state;
    std::vector<std::vector<std::uint32_t>> keys;  // per step
};

// Steps at several positions (one outside the cache where cond allows it);
// checks the state against the rows rounded directly after every step.
Steps runSteps(const std::filesystem::path& path, Form form) {
    auto model = MLModel::load(path);
    MLState state = model.newState();
    std::vector<std::uint16_t> want(static_cast<std::size_t>(S * H * E), 0);
    Steps run;
    std::vector<std::int64_t> positions{0, 5, 1, S - 1, 2, 5};
    if (form != Form::oneHot) positions.push_back(S + 3);
    for (std::size_t t = 0; t < positions.size(); ++t) {
        const std::int64_t pos = positions[t];
        SCOPED_TRACE("step " + std::to_string(t));
        const auto k = rowValues(static_cast<unsigned>(t));
        const MLDictionaryFeatureProvider in({{"k", optest::array({1, 1, H, E}, k)},
                                              {"pos", optest::array({1}, {static_cast<float>(pos)})}});
        const auto out = model.prediction(in, state);
        std::vector<float> keys(want.size());
        for (std::int64_t s = 0; s < S; ++s)
            for (std::int64_t i = 0; i < H * E; ++i) {
                const auto c = static_cast<std::size_t>(s * H * E + i);
                const float row = k[static_cast<std::size_t>(i)];
                if (picks(form, s, pos)) want[c] = platform::accel::floatToHalf(row);
                keys[c] = picks(form, s, pos) ? (form == Form::noCasts ? platform::accel::halfToFloat(want[c]) : row)
                                              : platform::accel::halfToFloat(want[c]);
            }
        const auto got = halves(*state.multiArray("kv"));
        EXPECT_EQ(got, want);
        std::vector<std::uint32_t> wantKeys(keys.size());
        std::memcpy(wantKeys.data(), keys.data(), keys.size() * 4);
        run.keys.push_back(bitsOf(*out.multiArray("keys")));
        if (form != Form::noCasts) {
            EXPECT_EQ(run.keys.back(), wantKeys);
        }
        if (form == Form::halfRead) {
            EXPECT_EQ(halves(*out.multiArray("keys16")), want);
        }
    }
    run.state = halves(*state.multiArray("kv"));
    return run;
}

void checkForms() {
    testsupport::TempDirectory dir;
    const Form forms[] = {Form::oneHot, Form::equal, Form::prefix, Form::noCasts, Form::halfRead, Form::perElement};
    for (Form f : forms) {
        SCOPED_TRACE("form " + std::to_string(static_cast<int>(f)));
        const auto path = writeModel(dir.path(), f);
        const std::size_t chainSteps = f == Form::noCasts ? 3 : 4;  // read, select, (cast to fp16,) write
        EXPECT_EQ(testsupport::stateChainSteps(path), rewritten(f) ? chainSteps : 0u);
        runSteps(path, f);
    }
}

// The rewritten forms against the one left alone, bit for bit, then every
// form against the rows rounded directly.
TEST(StateRowSelect, StoringThePickedRowsGivesTheBitsOfTheWholeWrite) {
    testsupport::TempDirectory dir;
    const Steps plain = runSteps(writeModel(dir.path(), Form::halfRead), Form::halfRead);
    for (Form f : {Form::equal, Form::perElement}) {
        const Steps r = runSteps(writeModel(dir.path(), f), f);
        EXPECT_EQ(r.state, plain.state) << static_cast<int>(f);
        EXPECT_EQ(r.keys, plain.keys) << static_cast<int>(f);
    }
    checkForms();
    platform::accel::overrideIsa(platform::accel::Isa::generic);
    {
        SCOPED_TRACE("portable kernels");
        checkForms();
    }
    platform::accel::overrideIsa(std::nullopt);
}

// A select whose b is another state's value is not a chain of this state:
// the write stores everything (rows outside cond hold the other state's).
TEST(StateRowSelect, AnotherStatesValueIsStoredWhole) {
    testsupport::TempDirectory dir;
    const auto path = writeModel(dir.path(), Form::otherState);
    EXPECT_EQ(testsupport::stateChainSteps(path), 0u);
    auto model = MLModel::load(path);
    MLState state = model.newState();
    const auto seed = testsupport::randomValues(static_cast<std::size_t>(S * H * E), 9, 2.0f);
    std::vector<std::uint16_t> other(seed.size());
    platform::accel::floatToHalf(seed.data(), other.data(), seed.size());
    state.withMultiArray("other", [&](const MLMultiArray& a) { std::memcpy(a.dataPointer(), other.data(), other.size() * 2); });
    const auto k = rowValues(0);
    model.prediction(MLDictionaryFeatureProvider({{"k", optest::array({1, 1, H, E}, k)}, {"pos", optest::array({1}, {3.0f})}}),
                     state);
    auto want = other;
    for (std::int64_t i = 0; i < H * E; ++i)
        want[static_cast<std::size_t>(3 * H * E + i)] = platform::accel::floatToHalf(k[static_cast<std::size_t>(i)]);
    EXPECT_EQ(halves(*state.multiArray("kv")), want);
}

// The same bits at every thread count.
TEST(StateRowSelect, ResultsDoNotDependOnTheThreadCount) {
    testsupport::TempDirectory dir;
    for (Form f : {Form::oneHot, Form::prefix}) {
        const auto path = writeModel(dir.path(), f);
        std::vector<Steps> runs;
        for (int threads : {1, 2, 3, 7, 15}) {
            platform::accel::setMaxParallelism(threads);
            runs.push_back(runSteps(path, f));
        }
        platform::accel::setMaxParallelism(0);
        for (std::size_t i = 1; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].state, runs[0].state) << static_cast<int>(f) << " " << i;
            EXPECT_EQ(runs[i].keys, runs[0].keys) << static_cast<int>(f) << " " << i;
        }
    }
}

}  // namespace
