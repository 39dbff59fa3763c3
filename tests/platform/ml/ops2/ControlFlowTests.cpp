// cond, while_loop (with nested blocks) and list ops carried through a loop.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/ml/MLModel.hpp"
#include "tests/platform/ml/OpTestSupport.hpp"
#include "platform/system/CancellationToken.hpp"
#include "platform/system/Error.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/ScopedEnvironment.hpp"
#include "tests/support/TempDirectory.hpp"

using namespace ml;
using optest::array;
using optest::expectValues;
using testsupport::ModelWriter;

namespace {

// Builds the name attribute that follows an op's argument list in the model text. The string is
// spliced in unescaped, so a quote inside it would end the literal early.
std::string nm(const std::string& s) { return "[name = tensor<string, []>(\"" + s + "\")]"; }

MLDictionaryFeatureProvider feed(std::map<std::string, MLFeatureValue> m) { return MLDictionaryFeatureProvider(std::move(m)); }

// y = pred ? x * 2 : x - 1, each branch with its own ops.
ModelWriter condModel() {
    ModelWriter w;
    w.input("x", "fp32", {2});
    w.input("p", "bool", {});
    // The constants must exist before the statement text is put together, because the text refers
    // to them by the names the writer returns.
    const auto two = w.scalar(2), one = w.scalar(1);
    // The first block is the branch for a true predicate and the second for a false one. Both read
    // x from the enclosing scope, and the value after each arrow becomes y, so both must yield the
    // declared type.
    w.statement("tensor<fp32, [2]> y = cond(pred = p)" + nm("branch") + " {\n"
                "            tensor<fp32, [2]> doubled = mul(x = x, y = " + two.name + ")" + nm("doubled") + ";\n"
                "        } -> (doubled) {\n"
                "            tensor<fp32, [2]> less_one = sub(x = x, y = " + one.name + ")" + nm("less_one") + ";\n"
                "        } -> (less_one);");
    w.output({"y", "fp32", {2}});
    return w;
}

}  // namespace

TEST(ControlFlowOps, CondRunsOnlyTheBranchTaken) {
    testsupport::TempDirectory dir;
    const auto model = MLModel::load(condModel().write(dir / "Cond.mlmodelc"));
    const auto x = array({2}, {3, -4});
    // The predicate is declared as a bool scalar but fed as a one-element Int32 array. The same
    // loaded model serves both calls, so the branch has to be chosen per prediction.
    auto yes = model.prediction(feed({{"x", x}, {"p", array({1}, {1}, MLMultiArrayDataType::Int32)}}));
    expectValues(*yes.multiArray("y"), {2}, {6, -8});
    auto no = model.prediction(feed({{"x", x}, {"p", array({1}, {0}, MLMultiArrayDataType::Int32)}}));
    expectValues(*no.multiArray("y"), {2}, {2, -5});
}

namespace {

// (i, x) -> while i < n: (i + 1, x * 2), and a list of every x seen.
ModelWriter loopModel() {
    ModelWriter w;
    w.input("x", "fp32", {2});
    w.input("n", "int32", {});
    // The int32 constants drive the counter, the list length and the list index, while two is fp32
    // because it multiplies x.
    const std::string zero = w.scalarInt(0).name, one = w.scalarInt(1).name, two = w.scalar(2).name;
    const std::string size = w.scalarInt(2).name, dtype = w.string("fp32").name, dynamic = w.boolean(true).name;
    // The list starts with length zero and a dynamic size, so it grows as the loop writes to it;
    // elem_shape gives the two values each element holds.
    w.statement("list<tensor<fp32, [2]>, ?> empty = make_list(dtype = " + dtype + ", dynamic_length = " + dynamic +
                ", elem_shape = (" + size + "), init_length = " + zero + ")" + nm("empty") + ";");
    // Loop variables are matched by position: the initial values, the parameters of both blocks,
    // the body's yields and the three results must keep one order. The body stores x_b, the value
    // before doubling, so slot i holds x * 2^i and the final x_end is not in the list.
    w.statement("tensor<int32, []> i_end, tensor<fp32, [2]> x_end, list<tensor<fp32, [2]>, ?> seen = "
                "while_loop(loop_vars = (" + zero + ", x, empty))" + nm("loop") + "\n"
                "        (tensor<int32, []> i_c, tensor<fp32, [2]> x_c, list<tensor<fp32, [2]>, ?> l_c) {\n"
                "            tensor<bool, []> more = less(x = i_c, y = n)" + nm("more") + ";\n"
                "        } -> (more)\n"
                "        (tensor<int32, []> i_b, tensor<fp32, [2]> x_b, list<tensor<fp32, [2]>, ?> l_b) {\n"
                "            list<tensor<fp32, [2]>, ?> l_next = list_write(index = i_b, ls = l_b, value = x_b)" + nm("store") + ";\n"
                "            tensor<int32, []> i_next = add(x = i_b, y = " + one + ")" + nm("inc") + ";\n"
                "            tensor<fp32, [2]> x_next = mul(x = x_b, y = " + two + ")" + nm("dbl") + ";\n"
                "        } -> (i_next, x_next, l_next);");
    w.statement("tensor<int32, []> count = list_length(ls = seen)" + nm("count") + ";");
    // The indices run backwards, so the gather has to follow them instead of list order. Index 2
    // exists only after three iterations, which is why runs with n = 0 or n = 1 must throw.
    w.statement("tensor<int32, [2]> pick = const()[name = tensor<string, []>(\"pick\"), val = tensor<int32, [2]>([2, 0])];");
    w.statement("tensor<fp32, [2, 2]> picked = list_gather(indices = pick, ls = seen)" + nm("gather") + ";");
    w.statement("tensor<fp32, [2]> second = list_read(index = " + one + ", ls = seen)" + nm("read") + ";");
    w.output({"i_end", "int32", {}});
    w.output({"x_end", "fp32", {2}});
    w.output({"count", "int32", {}});
    w.output({"picked", "fp32", {2, 2}});
    w.output({"second", "fp32", {2}});
    return w;
}

}  // namespace

TEST(ControlFlowOps, WhileLoopRebindsItsVariablesAndCarriesAList) {
    testsupport::TempDirectory dir;
    const auto model = MLModel::load(loopModel().write(dir / "Loop.mlmodelc"));
    // With n = 4 the list receives {1, -3}, {2, -6}, {4, -12} and {8, -24}; the last doubling then
    // leaves {16, -48} in x_end.
    const auto out = model.prediction(feed({{"x", array({2}, {1, -3})}, {"n", array({1}, {4}, MLMultiArrayDataType::Int32)}}));
    expectValues(*out.multiArray("i_end"), {1}, {4});
    expectValues(*out.multiArray("x_end"), {2}, {16, -48});
    expectValues(*out.multiArray("count"), {1}, {4});
    // Row 0 is element 2 and row 1 is element 0, as the indices {2, 0} ask.
    expectValues(*out.multiArray("picked"), {2, 2}, {4, -12, 1, -3});
    expectValues(*out.multiArray("second"), {2}, {2, -6});
    // Zero iterations leave the list empty, so gathering from it fails cleanly.
    EXPECT_THROW(model.prediction(feed({{"x", array({2}, {1, -3})}, {"n", array({1}, {0}, MLMultiArrayDataType::Int32)}})),
                 MLModelError);
    // Reading past the end of the list fails cleanly.
    EXPECT_THROW(model.prediction(feed({{"x", array({2}, {1, 1})}, {"n", array({1}, {1}, MLMultiArrayDataType::Int32)}})),
                 MLModelError);
    // Repeated predictions reuse scratch memory and stay correct.
    for (int k = 0; k < 3; ++k) {
        // Three iterations are the fewest that make index 2 valid. The list holds {0.5, 2}, {1, 4}
        // and {2, 8}, and x_end is {4, 16}; an element left over from the earlier n = 4 run would
        // show up in these values.
        const auto again = model.prediction(feed({{"x", array({2}, {0.5f, 2})}, {"n", array({1}, {3}, MLMultiArrayDataType::Int32)}}));
        expectValues(*again.multiArray("x_end"), {2}, {4, 16});
        expectValues(*again.multiArray("picked"), {2, 2}, {2, 8, 0.5f, 2});
    }
}

namespace {

// x -> while false: x * 2, the body yielding `bodyResults`.
ModelWriter neverRunningLoop(const std::string& bodyResults) {
    ModelWriter w;
    w.input("x", "fp32", {2});
    const std::string two = w.scalar(2).name;
    // The condition block yields a constant false, so x_end must be the initial x. The body's
    // yield list is supplied by the caller, which lets one model text serve both the valid and the
    // mismatched case.
    w.statement("tensor<fp32, [2]> x_end = while_loop(loop_vars = (x))" + nm("loop") + "\n"
                "        (tensor<fp32, [2]> x_c) { tensor<bool, []> t = const()[name = tensor<string, []>(\"t\"), val = tensor<bool, []>(false)]; } -> (t)\n"
                "        (tensor<fp32, [2]> x_b) { tensor<fp32, [2]> x2 = mul(x = x_b, y = " + two + ")" + nm("m") + "; } -> " + bodyResults + ";");
    w.output({"x_end", "fp32", {2}});
    return w;
}

}  // namespace

TEST(ControlFlowOps, LoopThatNeverRunsReturnsItsInputs) {
    testsupport::TempDirectory dir;
    const auto model = MLModel::load(neverRunningLoop("(x2)").write(dir / "Never.mlmodelc"));
    // A single pass of the body would give {2, -6}, so getting {1, -3} back shows that it was not
    // applied.
    expectValues(*model.prediction(feed({{"x", array({2}, {1, -3})}})).multiArray("x_end"), {2}, {1, -3});
}

TEST(ControlFlowOps, LoopBlocksMustMatchTheLoopVariables) {
    testsupport::TempDirectory dir;
    try {
        // The body yields two values for one loop variable. Loading alone must reject this; no
        // prediction is made.
        MLModel::load(neverRunningLoop("(x2, x2)").write(dir / "Bad.mlmodelc"));
        FAIL();
    } catch (const MLModelError& e) {
        // The kind is checked as well as the type, since the same exception type also reports
        // failed predictions.
        EXPECT_EQ(e.kind(), MLModelError::Kind::malformedModel);
    }
}

TEST(ControlFlowOps, CondNestedInALoopBody) {
    // for i in 0..n: x = (i even) ? x + 1 : x * 2
    testsupport::TempDirectory dir;
    ModelWriter w;
    w.input("x", "fp32", {1});
    w.input("n", "int32", {});
    const std::string zero = w.scalarInt(0).name, one = w.scalarInt(1).name, two = w.scalarInt(2).name;
    const std::string fone = w.scalar(1).name, ftwo = w.scalar(2).name;
    // The cond inside the body reads x_b from the loop block around it, and its predicate is
    // recomputed from i_b on every pass. The counter uses int32 constants and x uses the separate
    // fp32 ones.
    w.statement("tensor<int32, []> i_end, tensor<fp32, [1]> x_end = while_loop(loop_vars = (" + zero + ", x))" + nm("loop") + "\n"
                "    (tensor<int32, []> i_c, tensor<fp32, [1]> x_c) {\n"
                "        tensor<bool, []> more = less(x = i_c, y = n)" + nm("more") + ";\n"
                "    } -> (more)\n"
                "    (tensor<int32, []> i_b, tensor<fp32, [1]> x_b) {\n"
                "        tensor<int32, []> parity = mod(x = i_b, y = " + two + ")" + nm("parity") + ";\n"
                "        tensor<bool, []> even = equal(x = parity, y = " + zero + ")" + nm("even") + ";\n"
                "        tensor<fp32, [1]> x_next = cond(pred = even)" + nm("pick") + " {\n"
                "            tensor<fp32, [1]> plus = add(x = x_b, y = " + fone + ")" + nm("plus") + ";\n"
                "        } -> (plus) {\n"
                "            tensor<fp32, [1]> times = mul(x = x_b, y = " + ftwo + ")" + nm("times") + ";\n"
                "        } -> (times);\n"
                "        tensor<int32, []> i_next = add(x = i_b, y = " + one + ")" + nm("inc") + ";\n"
                "    } -> (i_next, x_next);");
    w.output({"x_end", "fp32", {1}});
    const auto model = MLModel::load(w.write(dir / "Nested.mlmodelc"));
    // 1 -> +1 = 2 -> *2 = 4 -> +1 = 5 -> *2 = 10 -> +1 = 11
    const auto out = model.prediction(feed({{"x", array({1}, {1})}, {"n", array({1}, {5}, MLMultiArrayDataType::Int32)}}));
    // The expected value tells the likely mistakes apart: always adding gives 6, always doubling
    // gives 32, and swapped branches give 14.
    expectValues(*out.multiArray("x_end"), {1}, {11});
}

namespace {

// i -> while i < n: i + 1, each step running an inner loop j -> while j < m:
// j + 1; returns the outer count.
ModelWriter nestedCountingLoops() {
    ModelWriter w;
    w.input("n", "int32", {});
    w.input("m", "int32", {});
    const std::string zero = w.scalarInt(0).name, one = w.scalarInt(1).name;
    // The inner counter restarts from zero on each outer step, so a full run costs n + n * m
    // iterations. j_end does not feed i_next, and multiplying i_step by one leaves it unchanged,
    // so the result is n whatever m is. The budget test expects the loop name "inner" in its error
    // text.
    w.statement("tensor<int32, []> i_end = while_loop(loop_vars = (" + zero + "))" + nm("outer") + "\n"
                "    (tensor<int32, []> i_c) { tensor<bool, []> more = less(x = i_c, y = n)" + nm("more") + "; } -> (more)\n"
                "    (tensor<int32, []> i_b) {\n"
                "        tensor<int32, []> j_end = while_loop(loop_vars = (" + zero + "))" + nm("inner") + "\n"
                "            (tensor<int32, []> j_c) { tensor<bool, []> again = less(x = j_c, y = m)" + nm("again") + "; } -> (again)\n"
                "            (tensor<int32, []> j_b) { tensor<int32, []> j_next = add(x = j_b, y = " + one + ")" + nm("j_inc") + "; } -> (j_next);\n"
                "        tensor<int32, []> i_step = add(x = i_b, y = " + one + ")" + nm("i_inc") + ";\n"
                "        tensor<int32, []> i_next = mul(x = i_step, y = " + one + ")" + nm("i_keep") + ";\n"
                "    } -> (i_next);");
    w.output({"i_end", "int32", {}});
    return w;
}

// Feeds both limits as rank-0 arrays. They pass through float, which holds the 1e9 used below
// exactly, and that value still fits in int32.
MLDictionaryFeatureProvider counts(float n, float m) {
    return feed({{"n", array({}, {n}, MLMultiArrayDataType::Int32)}, {"m", array({}, {m}, MLMultiArrayDataType::Int32)}});
}

}  // namespace

// A condition that never turns false ends on the prediction's loop budget,
// which counts the iterations of every loop together, nested ones too.
TEST(ControlFlowOps, LoopsStopOnThePredictionsIterationBudget) {
    testsupport::TempDirectory dir;
    const auto model = MLModel::load(nestedCountingLoops().write(dir / "Nested.mlmodelc"));
    {
        // The variable is set after the model is loaded, and each scope below changes it for the
        // same model, so the limit must take effect per prediction and not at load.
        testsupport::ScopedEnvironment env("ZURUDUVE_ML_LOOP_BUDGET", "20000");
        // 100 outer + 100 x 100 inner iterations fit.
        const auto out = model.prediction(counts(100, 100));
        EXPECT_EQ(out.multiArray("i_end")->value(0), 100.0);
    }
    {
        // Each loop alone stays far under 5000; together they do not.
        testsupport::ScopedEnvironment env("ZURUDUVE_ML_LOOP_BUDGET", "5000");
        // Each outer step costs 101 iterations. After 49 of them 4949 are spent, so the budget of
        // 5000 runs out partway through the 50th inner loop, which is why the error names that
        // loop.
        optest::expectError([&] { model.prediction(counts(100, 100)); }, MLModelError::Kind::predictionFailed,
                            {"inner", "5000 iterations", "ZURUDUVE_ML_LOOP_BUDGET"});
    }
    // The default budget ends a loop that would run for a billion steps.
    testsupport::ScopedEnvironment env("ZURUDUVE_ML_LOOP_BUDGET", std::nullopt);
    // One outer step is enough here, as its inner loop alone would run 1e9 times. The limit in the
    // message is 2^20.
    optest::expectError([&] { model.prediction(counts(1, 1e9f)); }, MLModelError::Kind::predictionFailed,
                        {"1048576 iterations"});
}

TEST(ControlFlowOps, ARunawayLoopStopsWhenTheCallerCancels) {
    testsupport::TempDirectory dir;
    const auto model = MLModel::load(nestedCountingLoops().write(dir / "Nested.mlmodelc"));
    // The budget is raised far beyond what can run in the 50 ms before the cancel, so the loop
    // ends through cancellation and not through the budget error.
    testsupport::ScopedEnvironment env("ZURUDUVE_ML_LOOP_BUDGET", "1000000000000");
    platform::system::CancellationToken token;
    // The thread captures a copy of the token, so cancelling that copy must also be seen through
    // the one given to the scope.
    std::thread canceller([token] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        token.cancel();
    });
    // The prediction call takes no token, so the scope is what ties the two together and has to be
    // in place before the call.
    platform::system::CancellationScope scope(token);
    EXPECT_THROW(model.prediction(counts(1e9f, 1e9f)), zuruduve::CancellationError);
    // The thread must be joined before it is destroyed, or the program terminates. EXPECT_THROW
    // lets the test go on to this line after a failure, whereas an ASSERT would return before it.
    canceller.join();
}
