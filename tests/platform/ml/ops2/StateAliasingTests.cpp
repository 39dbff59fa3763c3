// The state update chain (read_state -> slice_update -> write_state) runs
// without copying whole states, and slice_update may write into its input;
// every value must still hold what copying would give it. Each case is a
// small program over a state "s" [1, 4] (fp16, then fp32, where read_state
// may hand out the state's own memory), fed a position "pos" and a value
// "row" per prediction; the expected outputs and state contents are those
// of copy semantics, derived by hand. Also: output arrays reused across
// predictions only once their caller has let go of them.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "platform/ml/MLModel.hpp"
#include "tests/platform/ml/OpTestSupport.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/TempDirectory.hpp"

using namespace ml;
using testsupport::MilValue;
using testsupport::ModelWriter;

namespace {

// Builds small model programs with ModelWriter, loads them and compares predictions with a table
// of expected numbers. A table entry pairs a build function, which emits the ops, with steps that
// run in order on one state, so a step's expectation rests on the steps before it. The
// parameterized test walks the table once per precision and checks the outputs, then the state,
// even after a step that must throw. A separate test uses a stateless doubling model to check when
// output arrays may be rewritten. The order in which a build function calls the helpers matters,
// because it places reads before or after a write.
const std::vector<std::int64_t> kStaliShape{1, 4};

// Handles to the declared inputs, which the build functions pass on as op arguments.
struct StaliInputs {
    MilValue pos, row, state;
};

StaliInputs staliInputs(ModelWriter& w, const std::string& dt) {
    // The names must match what the test feeds: "pos" and "row" in the provider, "s" when the
    // state is read back. A second function in a program needs its own call, as "peek" does.
    return {w.input("pos", "int32", {1}), w.input("row", dt, {1, 1}), w.stateInput("s", dt, kStaliShape)};
}

// x with x[0, pos] = update.
MilValue staliSliceAt(ModelWriter& w, const std::string& dt, const MilValue& x, const MilValue& update, const MilValue& pos) {
    // The end bound is exclusive, so it is pos + 1: position 3 gives begin [0, 3] and end [0, 4],
    // which selects the last element alone.
    auto next = w.op("add", {{"x", pos}, {"y", w.scalarInt(1)}}, "int32", {1});
    auto begin = w.op("concat", {{"values", std::vector<MilValue>{w.ints({0}), pos}}, {"axis", w.scalarInt(0)}, {"interleave", w.boolean(false)}},
                      "int32", {2});
    // The leading 0 is only a placeholder. Taken literally, 0 to 0 would be an empty range on axis
    // 0; the end mask below makes it the whole axis.
    auto end = w.op("concat", {{"values", std::vector<MilValue>{w.ints({0}), next}}, {"axis", w.scalarInt(0)}, {"interleave", w.boolean(false)}},
                    "int32", {2});
    // The masks open axis 0 fully and leave axis 1 to the bounds, so the region is [1, 1], the
    // shape of the update. With x = {0, 5, 0, 0}, update 7 and pos 3 the result is {0, 5, 0, 7}.
    return w.op("slice_update",
                {{"x", x}, {"update", update}, {"begin", begin}, {"end", end},
                 {"begin_mask", w.bools({true, false})}, {"end_mask", w.bools({true, false})}},
                dt, kStaliShape);
}

MilValue staliCopy(ModelWriter& w, const std::string& dt, const MilValue& x, const std::string& name) {
    // Adding zero makes a separate value with its own output name. It also places a read of x at
    // this point in the program, so a call after a write tests that x outlived the write.
    return w.op("add", {{"x", x}, {"y", w.scalar(0)}}, dt, kStaliShape, name);
}

void staliWrite(ModelWriter& w, const MilValue& state, const MilValue& v) {
    // The op yields no value, hence the empty result list; its effect shows only in the state.
    w.opN("write_state", {{"data", v}, {"input", state}}, {});
}

// The table fills this by position, so new fields belong at the end with a default, or the
// existing rows change meaning.
struct StaliStep {
    std::int32_t pos;
    float row;
    // Only the names listed here are compared.
    std::map<std::string, std::vector<float>> outputs;
    // The whole state after this step, with earlier steps' writes included. It is given in fp32
    // precision; the test rounds it for fp16 states.
    std::vector<float> stateAfter;
    // When set, the prediction must throw and outputs are not looked at, but the state is still
    // compared.
    bool fails = false;
    // Which function of the program to predict with; steps naming different functions still share
    // one state.
    std::string function = "main";
    std::map<std::string, std::vector<float>> halfOutputs = {};  // replaces `outputs` for fp16 states when given
    // A negative value means "do not check", so expected contents of "t" must be zero or more.
    float tAfter = -1;                                       // every element of state "t", when given
};

struct StaliCase {
    const char* what;
    // Called once per precision with a fresh writer; the string is the type of the state and of
    // "row".
    std::function<void(ModelWriter&, const std::string&)> build;
    std::vector<StaliStep> steps;
};

const std::vector<StaliCase>& staliCases() {
    // Built on first use and shared by both precisions, so the build functions must take the type
    // from their argument.
    static const std::vector<StaliCase> cases = {
        {"chain, the updated cache used after the write",
         [](ModelWriter& w, const std::string& dt) {
             auto in = staliInputs(w, dt);
             auto u = staliSliceAt(w, dt, w.op("read_state", {{"input", in.state}}, dt, kStaliShape), in.row, in.pos);
             staliWrite(w, in.state, u);
             // Reads the updated value after the write, so u must still be intact then. The second
             // step starts from {0, 5, 0, 0} and adds 7 at 3; the third overwrites the 5 with -2.
             w.output(w.op("cast", {{"x", u}, {"dtype", w.string("fp32")}}, "fp32", kStaliShape, "cache"));
         },
         {{1, 5, {{"cache", {0, 5, 0, 0}}}, {0, 5, 0, 0}},
          {3, 7, {{"cache", {0, 5, 0, 7}}}, {0, 5, 0, 7}},
          {1, -2, {{"cache", {0, -2, 0, 7}}}, {0, -2, 0, 7}}}},
        {"a chain nothing else reads",
         [](ModelWriter& w, const std::string& dt) {
             auto in = staliInputs(w, dt);
             auto u = staliSliceAt(w, dt, w.op("read_state", {{"input", in.state}}, dt, kStaliShape), in.row, in.pos);
             staliWrite(w, in.state, u);
             // The output depends on "row" alone, which leaves the write as the sole reader of u.
             // Only the state check can show whether the update arrived.
             w.output(w.op("add", {{"x", in.row}, {"y", w.scalar(0)}}, dt, {1, 1}, "echo"));
         },
         {{1, 5, {{"echo", {5}}}, {0, 5, 0, 0}},
          {7, 6, {}, {0, 5, 0, 0}, true},  // position out of range: nothing is written
          {3, 7, {{"echo", {7}}}, {0, 5, 0, 7}}}},
        {"two slice_updates and coreml_update_state, results unread",
         [](ModelWriter& w, const std::string& dt) {
             auto in = staliInputs(w, dt);
             auto u1 = staliSliceAt(w, dt, w.op("read_state", {{"input", in.state}}, dt, kStaliShape), in.row, in.pos);
             auto negated = w.op("mul", {{"x", in.row}, {"y", w.scalar(-1)}}, dt, {1, 1});
             // The second position mirrors the first. With pos 1 and row 4 on {2, 0, 0, -2}, u1 is
             // {2, 4, 0, -2}, and writing -4 at 3 - 1 = 2 gives {2, 4, -4, -2}.
             auto mirrored = w.op("sub", {{"x", w.ints({3})}, {"y", in.pos}}, "int32", {1});
             auto u2 = staliSliceAt(w, dt, u1, negated, mirrored);
             // The op's result is dropped on purpose, so that only its effect on the state counts.
             w.op("coreml_update_state", {{"state", in.state}, {"value", u2}}, dt, kStaliShape);
             w.output(w.op("add", {{"x", in.row}, {"y", w.scalar(0)}}, dt, {1, 1}, "echo"));
         },
         {{0, 2, {{"echo", {2}}}, {2, 0, 0, -2}}, {1, 4, {{"echo", {4}}}, {2, 4, -4, -2}}}},
        {"the read value returned after the write",
         [](ModelWriter& w, const std::string& dt) {
             auto in = staliInputs(w, dt);
             // The read value is itself the output, so it must keep the contents from before the
             // write. An update made in place in shared memory would return {3, 0, 0, 0} instead
             // of zeros in the first step.
             auto r = w.op("read_state", {{"input", in.state}}, dt, kStaliShape, "old");
             staliWrite(w, in.state, staliSliceAt(w, dt, r, in.row, in.pos));
             w.output(r);
         },
         {{0, 3, {{"old", {0, 0, 0, 0}}}, {3, 0, 0, 0}}, {2, 4, {{"old", {3, 0, 0, 0}}}, {3, 0, 4, 0}}}},
        {"two reads around the write",
         [](ModelWriter& w, const std::string& dt) {
             auto in = staliInputs(w, dt);
             auto r1 = w.op("read_state", {{"input", in.state}}, dt, kStaliShape);
             staliWrite(w, in.state, staliSliceAt(w, dt, r1, in.row, in.pos));
             auto r2 = w.op("read_state", {{"input", in.state}}, dt, kStaliShape);
             // Emitted before the copy of r1, so the older value has to survive both the write and
             // the second read.
             auto second = staliCopy(w, dt, r2, "second");
             w.output(staliCopy(w, dt, r1, "first"));
             w.output(second);
         },
         {{1, 2, {{"first", {0, 0, 0, 0}}, {"second", {0, 2, 0, 0}}}, {0, 2, 0, 0}},
          {2, 6, {{"first", {0, 2, 0, 0}}, {"second", {0, 2, 6, 0}}}, {0, 2, 6, 0}}}},
        {"slice_update input also read through an alias after the write",
         [](ModelWriter& w, const std::string& dt) {
             auto in = staliInputs(w, dt);
             auto r = w.op("read_state", {{"input", in.state}}, dt, kStaliShape);
             // The reshape may share memory with r. The slice_update is the last op to name r
             // directly, yet "flat" is read after it, so r's memory is still in use.
             auto flat = w.op("reshape", {{"x", r}, {"shape", w.ints({4})}}, dt, {4});
             auto u = staliSliceAt(w, dt, r, in.row, in.pos);
             staliWrite(w, in.state, u);
             w.output(w.op("add", {{"x", flat}, {"y", w.scalar(0)}}, dt, {4}, "flat"));
             w.output(staliCopy(w, dt, u, "new"));
         },
         {{3, 9, {{"flat", {0, 0, 0, 0}}, {"new", {0, 0, 0, 9}}}, {0, 0, 0, 9}},
          {0, 1, {{"flat", {0, 0, 0, 9}}, {"new", {1, 0, 0, 9}}}, {1, 0, 0, 9}}}},
        {"slice_update of a value that lives on (no state)",
         [](ModelWriter& w, const std::string& dt) {
             auto in = staliInputs(w, dt);
             // Adding 1 gives an ordinary value rather than the state's contents. Nothing is
             // written back, so the state stays zero.
             auto x = w.op("add", {{"x", w.op("read_state", {{"input", in.state}}, dt, kStaliShape)}, {"y", w.scalar(1)}}, dt, kStaliShape);
             auto alias = w.op("reshape", {{"x", x}, {"shape", w.ints({2, 2})}}, dt, {2, 2});
             auto u = staliSliceAt(w, dt, x, in.row, in.pos);
             // With pos 1 the second position is 2: {1, 1, 1, 1} becomes {1, 8, 1, 1}, then {1, 8,
             // 8, 1}. Nothing else reads u, whereas x lives on through its alias, which must still
             // show ones.
             auto twice = staliSliceAt(w, dt, u, in.row, w.op("sub", {{"x", w.ints({3})}, {"y", in.pos}}, "int32", {1}));
             w.output(staliCopy(w, dt, twice, "updated"));
             w.output(w.op("add", {{"x", alias}, {"y", w.scalar(0)}}, dt, {2, 2}, "kept"));
         },
         {{1, 8, {{"updated", {1, 8, 8, 1}}, {"kept", {1, 1, 1, 1}}}, {0, 0, 0, 0}}}},
        {"coreml_update_state, then the state read again",
         [](ModelWriter& w, const std::string& dt) {
             auto in = staliInputs(w, dt);
             auto u = staliSliceAt(w, dt, w.op("read_state", {{"input", in.state}}, dt, kStaliShape), in.row, in.pos);
             auto kept = w.op("coreml_update_state", {{"state", in.state}, {"value", u}}, dt, kStaliShape);
             // A fresh read after the update must agree with the value the update op returned, in
             // the second step too, where the state already holds a 4.
             auto again = w.op("read_state", {{"input", in.state}}, dt, kStaliShape);
             w.output(staliCopy(w, dt, kept, "kept"));
             w.output(staliCopy(w, dt, again, "again"));
         },
         {{2, 4, {{"kept", {0, 0, 4, 0}}, {"again", {0, 0, 4, 0}}}, {0, 0, 4, 0}},
          {0, 5, {{"kept", {5, 0, 4, 0}}, {"again", {5, 0, 4, 0}}}, {5, 0, 4, 0}}}},
        {"an update the state cannot hold exactly",
         [](ModelWriter& w, const std::string& dt) {
             auto in = staliInputs(w, dt);
             auto fine = w.op("add", {{"x", in.row}, {"y", w.scalar(1.0f / 4096)}}, dt, {1, 1});
             auto u = staliSliceAt(w, dt, w.op("read_state", {{"input", in.state}}, dt, kStaliShape), fine, in.pos);
             staliWrite(w, in.state, u);
             // Must show the value as computed, not as stored. In the second fp16 step position 1
             // comes back from the state as 1, while position 2, updated in this step, still has
             // the extra 2^-12; hence the separate expected values for fp16.
             w.output(w.op("cast", {{"x", u}, {"dtype", w.string("fp32")}}, "fp32", kStaliShape, "cache"));
         },
         // fp16 keeps 1 + 2^-12 as 1 (spacing 2^-10); the value itself stays exact.
         {{1, 1, {{"cache", {0, 1 + 1.0f / 4096, 0, 0}}}, {0, 1 + 1.0f / 4096, 0, 0}},
          {2, 1, {{"cache", {0, 1 + 1.0f / 4096, 1 + 1.0f / 4096, 0}}}, {0, 1 + 1.0f / 4096, 1 + 1.0f / 4096, 0},
           false, "main", {{"cache", {0, 1, 1 + 1.0f / 4096, 0}}}}}},
        {"a failed prediction keeps the writes made before the failure only",
         [](ModelWriter& w, const std::string& dt) {
             auto in = staliInputs(w, dt);
             auto t = w.stateInput("t", dt, kStaliShape);
             auto bumped = w.op("add", {{"x", w.op("read_state", {{"input", t}}, dt, kStaliShape)}, {"y", w.scalar(1)}}, dt, kStaliShape);
             // This write comes before the slice_update that can fail, so "t" counts failed
             // predictions as well: it is 2 after the failing step, while "s" still holds {0, 5,
             // 0, 0}.
             staliWrite(w, t, bumped);
             auto u = staliSliceAt(w, dt, w.op("read_state", {{"input", in.state}}, dt, kStaliShape), in.row, in.pos);
             staliWrite(w, in.state, u);
             w.output(staliCopy(w, dt, u, "cache"));
         },
         {{1, 5, {{"cache", {0, 5, 0, 0}}}, {0, 5, 0, 0}, false, "main", {}, 1},
          {7, 6, {}, {0, 5, 0, 0}, true, "main", {}, 2},  // position out of range: the slice_update fails
          {2, 6, {{"cache", {0, 5, 6, 0}}}, {0, 5, 6, 0}, false, "main", {}, 3}}},
        {"a state shared by two functions of one program",
         [](ModelWriter& w, const std::string& dt) {
             auto in = staliInputs(w, dt);
             auto u = staliSliceAt(w, dt, w.op("read_state", {{"input", in.state}}, dt, kStaliShape), in.row, in.pos);
             staliWrite(w, in.state, u);
             w.output(staliCopy(w, dt, u, "cache"));
             // Ops from here on belong to "peek". It declares the same inputs, though it uses
             // neither "pos" nor "row", so one feed fits both functions.
             w.beginFunction("peek", "ios18");
             auto in2 = staliInputs(w, dt);
             auto r = w.op("read_state", {{"input", in2.state}}, dt, kStaliShape);
             // Doubling makes the order of calls visible: main stores 3, peek turns it into 6,
             // main adds a 1 at position 3, and peek leaves {0, 12, 0, 2}.
             auto doubled = w.op("mul", {{"x", r}, {"y", w.scalar(2)}}, dt, kStaliShape);
             w.output(staliCopy(w, dt, r, "seen"));
             staliWrite(w, in2.state, doubled);
         },
         {{1, 3, {{"cache", {0, 3, 0, 0}}}, {0, 3, 0, 0}},
          {0, 0, {{"seen", {0, 3, 0, 0}}}, {0, 6, 0, 0}, false, "peek"},
          {3, 1, {{"cache", {0, 6, 0, 1}}}, {0, 6, 0, 1}},
          {0, 0, {{"seen", {0, 6, 0, 1}}}, {0, 12, 0, 2}, false, "peek"}}},
    };
    return cases;
}

MLMultiArray staliScalar(MLMultiArrayDataType type, float v) {
    // The array converts the float to its own type, so this serves both as the "row" feed and as
    // the rounding step for expected fp16 states.
    MLMultiArray a({1, 1}, type);
    a.setFloats(&v, 1);
    return a;
}

class StateAliasing : public ::testing::TestWithParam<const char*> {};

TEST_P(StateAliasing, EveryValueHoldsWhatCopyingGives) {
    const std::string dt = GetParam();
    // Must match the type string given to the build function, since it sets the type of the fed
    // "row" array.
    const auto type = dt == "fp16" ? MLMultiArrayDataType::Float16 : MLMultiArrayDataType::Float32;
    for (const auto& c : staliCases()) {
        SCOPED_TRACE(c.what);
        testsupport::TempDirectory dir;
        ModelWriter w("ios18", ModelWriter::Style::modern);
        c.build(w, dt);
        const auto path = w.write(dir / "Stali.mlmodelc");
        std::map<std::string, MLModel> models;
        for (const auto& s : c.steps) {
            // Several steps may use one function; its model is loaded once and kept for the whole
            // case.
            if (models.count(s.function)) continue;
            MLModelConfiguration config;
            config.functionName = s.function;
            models.emplace(s.function, MLModel::load(path, config));
        }
        // One state serves the models of all functions in the case. It is created from "main", so
        // a case needs at least one step that uses it.
        const MLState state = models.at("main").newState();
        for (std::size_t k = 0; k < c.steps.size(); ++k) {
            const auto& s = c.steps[k];
            SCOPED_TRACE("prediction " + std::to_string(k));
            MLMultiArray pos({1}, MLMultiArrayDataType::Int32);
            pos.setValue(0, s.pos);
            const MLDictionaryFeatureProvider input({{"pos", MLFeatureValue(pos)}, {"row", MLFeatureValue(staliScalar(type, s.row))}});
            const MLModel& model = models.at(s.function);
            if (s.fails) {
                EXPECT_THROW(model.prediction(input, state), MLModelError);
            } else {
                const auto out = model.prediction(input, state);
                // The fp16 values replace the whole map, not single entries; an empty map means
                // both precisions expect the same.
                const auto& outputs = type == MLMultiArrayDataType::Float16 && !s.halfOutputs.empty() ? s.halfOutputs : s.outputs;
                for (const auto& [name, want] : outputs) {
                    const auto a = out.multiArray(name);
                    ASSERT_TRUE(a) << name;
                    // Output shapes differ between cases, such as {4} and {2, 2}, so the shape is
                    // taken from the array and the values are compared in flat order.
                    std::vector<std::int64_t> shape = a->shape();
                    optest::expectValues(*a, shape, want, 1e-7);
                }
            }
            // Read after failing steps too, which is how a partial write would be noticed.
            const auto buf = state.multiArray("s");
            ASSERT_TRUE(buf);
            // The state holds the written values in its own precision.
            std::vector<float> want = s.stateAfter;
            // For example, 1 + 2^-12 becomes 1, after which the comparison can be exact.
            if (type == MLMultiArrayDataType::Float16)
                for (float& v : want) v = static_cast<float>(staliScalar(type, v)[0]);
            optest::expectValues(*buf, kStaliShape, want, 0);
            if (s.tAfter >= 0) optest::expectValues(*state.multiArray("t"), kStaliShape, std::vector<float>(4, s.tAfter), 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BothPrecisions, StateAliasing, ::testing::Values("fp16", "fp32"));

}  // namespace

namespace {

// y = x * 2 over [1, 4], for the reuse of output arrays across predictions.
MLModel staliDoubler(const std::filesystem::path& dir) {
    ModelWriter w("ios18", ModelWriter::Style::modern);
    auto x = w.input("x", "fp32", {1, 4});
    // Without a state, the output array is the only memory that could carry over between
    // predictions.
    w.output(w.op("mul", {{"x", x}, {"y", w.scalar(2)}}, "fp32", {1, 4}, "y"));
    return MLModel::load(w.write(dir / "Doubler.mlmodelc"));
}

MLDictionaryFeatureProvider staliFeed(float v) {
    MLMultiArray a({1, 4}, MLMultiArrayDataType::Float32);
    // All four elements are equal, so the doubled value tells which prediction last wrote an
    // array.
    const std::vector<float> values(4, v);
    a.setFloats(values.data(), values.size());
    return MLDictionaryFeatureProvider({{"x", MLFeatureValue(a)}});
}

}  // namespace

// A later prediction may rewrite an output array only once its caller has
// let go of it: arrays still held, directly, through a view or through a
// result, keep their values.
TEST(PredictionOutputReuse, ArraysStillHeldKeepTheirValues) {
    testsupport::TempDirectory dir;
    const MLModel model = staliDoubler(dir.path());
    // The result object is a temporary that ends with this statement, leaving `held` as the
    // remaining hold on the array.
    const MLMultiArray held = *model.prediction(staliFeed(1)).multiArray("y");
    const MLMultiArray second = *model.prediction(staliFeed(2)).multiArray("y");
    // Covers elements 1 to 3 of the second output, so it must go on reading 4, 4, 4.
    const MLMultiArray view = MLMultiArray::view(second, 1, {3});
    // Here the result object is kept instead of the array, which is fetched from it only after the
    // later predictions.
    const auto kept = model.prediction(staliFeed(3));
    model.prediction(staliFeed(4));  // dropped at once: its array may serve the next call
    const MLMultiArray fifth = *model.prediction(staliFeed(5)).multiArray("y");
    const MLMultiArray sixth = *model.prediction(staliFeed(6)).multiArray("y");
    optest::expectValues(held, {1, 4}, {2, 2, 2, 2}, 0);
    optest::expectValues(view, {3}, {4, 4, 4}, 0);
    optest::expectValues(*kept.multiArray("y"), {1, 4}, {6, 6, 6, 6}, 0);
    optest::expectValues(fifth, {1, 4}, {10, 10, 10, 10}, 0);
    optest::expectValues(sixth, {1, 4}, {12, 12, 12, 12}, 0);
    // Both are held at once, so they cannot share memory, even if one of them took over the
    // dropped array.
    EXPECT_FALSE(fifth.overlaps(sixth));
    // Predicting into one result keeps rewriting its array in place.
    MLDictionaryFeatureProvider result;
    model.predict(staliFeed(7), {}, result);
    // A raw pointer is kept rather than an array, since another array handle would count as a
    // holder and could prevent the reuse being checked.
    const void* first = result.multiArray("y")->dataPointer();
    model.predict(staliFeed(8), {}, result);
    EXPECT_EQ(result.multiArray("y")->dataPointer(), first);
    // The address alone would also match if nothing had been written; 8 * 2 = 16 shows that the
    // second prediction reached the array.
    optest::expectValues(*result.multiArray("y"), {1, 4}, {16, 16, 16, 16}, 0);
}
