/*
 * Builds one small Core ML graph in two ways: write() emits it through ModelWriter's typed values,
 * and writePackage() spells it as a spec program whose ops name one another. In both, the first id
 * of each option row minus the first context id gives the logits, and a softmax over the masked
 * logits gives the probabilities. The struct's switches act on write() alone; the package has one
 * fixed form. A change to the arithmetic has to be made in both methods, or the two forms stop
 * agreeing.
 */
#include "tests/support/CuaS1FormsTestModels.hpp"

#include "tests/support/ModelWriter.hpp"
#include "tests/support/PackageWriter.hpp"

namespace testsupport {
namespace fs = std::filesystem;

fs::path CuaS1FormsModelWriter::write(const fs::path& folder, const std::string& bundle) const {
    ModelWriter w;
    auto context = w.input("context_ids", "int32", {1, 224});
    auto options = w.input("option_ids", "int32", {1, 32, 96});
    auto mask = w.input("option_mask", maskInt8 ? "int8" : "int32", {1, 32});
    // No op reads this input. It changes the declared interface and leaves both outputs as they
    // were.
    if (extraInput) w.input("temperature", "fp32", {1});
    // The end index is exclusive, so this keeps id 0 of each of the 32 rows and drops the other
    // 95.
    auto first = w.op("slice_by_index", {{"x", options}, {"begin", w.ints({0, 0, 0})}, {"end", w.ints({1, 32, 1})}},
                      "int32", {1, 32, 1});
    // The trailing axis of length 1 goes first, so the options lie on axis 1, where the softmax
    // runs.
    auto firstF = w.op("cast", {{"x", w.op("reshape", {{"x", first}, {"shape", w.ints({1, 32})}}, "int32", {1, 32})},
                                {"dtype", w.string("fp32")}},
                       "fp32", {1, 32});
    auto c0 = w.op("slice_by_index", {{"x", context}, {"begin", w.ints({0, 0})}, {"end", w.ints({1, 1})}}, "int32", {1, 1});
    auto c0F = w.op("cast", {{"x", c0}, {"dtype", w.string("fp32")}}, "fp32", {1, 1});
    // The [1, 1] context value broadcasts over the 32 options: context id 97 against first ids 99
    // and 97 gives logits 2 and 0.
    auto logits = w.op("sub", {{"x", firstF}, {"y", c0F}}, "fp32", {1, 32});
    if (logitsWidth == 32) {
        w.output(w.op("identity", {{"x", logits}}, "fp32", {1, 32}, "logits"));
    } else {
        // The narrowed copy goes to the output alone; the softmax below still sees all 32 logits.
        // A slice can take just the columns that exist, so a width other than 32 has to lie below
        // it.
        w.output(w.op("slice_by_index", {{"x", logits}, {"begin", w.ints({0, 0})}, {"end", w.ints({1, logitsWidth})}},
                      "fp32", {1, logitsWidth}, "logits"));
    }
    MilValue scores = logits;
    if (!unmaskedSoftmax) {
        // Mask 1 becomes penalty 0 and mask 0 becomes -10000. Logits 2 and 5 with mask 1, 0 turn
        // into scores 2 and -9995, and the second probability underflows to exactly 0. With a mask
        // of zeros throughout, the shift is the same for each option and cancels out.
        auto maskF = w.op("cast", {{"x", mask}, {"dtype", w.string("fp32")}}, "fp32", {1, 32});
        auto off = w.op("sub", {{"x", maskF}, {"y", w.scalar(1.0f)}}, "fp32", {1, 32});
        auto penalty = w.op("mul", {{"x", off}, {"y", w.scalar(10000.0f)}}, "fp32", {1, 32});
        scores = w.op("add", {{"x", logits}, {"y", penalty}}, "fp32", {1, 32});
    }
    w.output(w.op("softmax", {{"x", scores}, {"axis", w.scalarInt(1)}}, "fp32", {1, 32}, "probabilities"));
    return w.write(folder / bundle);
}

fs::path CuaS1FormsModelWriter::writePackage(const fs::path& folder, const std::string& bundle) const {
    using namespace spec;
    const auto i32 = [](std::vector<std::int64_t> d) { return tensorType(kInt32, std::move(d)); };
    const auto f32 = [](std::vector<std::int64_t> d) { return tensorType(kFloat32, std::move(d)); };
    // The strings are the edges of the graph: an op finds its arguments by the names given to
    // earlier constants and results, so a renamed result has to be renamed where it is read. The
    // last list picks the values that leave the block.
    const std::string body = block(
        {
            constOp("b3", i32({3}), intsValue({3}, {0, 0, 0})),
            constOp("e3", i32({3}), intsValue({3}, {1, 32, 1})),
            constOp("b2", i32({2}), intsValue({2}, {0, 0})),
            constOp("e2", i32({2}), intsValue({2}, {1, 1})),
            constOp("shape", i32({2}), intsValue({2}, {1, 32})),
            constOp("to_fp32", tensorType(kString, {}), stringValue("fp32")),
            constOp("one", f32({}), floatsValue({}, {1.0f})),
            constOp("big", f32({}), floatsValue({}, {10000.0f})),
            constOp("axis", i32({}), intsValue({}, {1})),
            op("slice_by_index", {{"x", "option_ids"}, {"begin", "b3"}, {"end", "e3"}}, {{"first", i32({1, 32, 1})}}),
            op("reshape", {{"x", "first"}, {"shape", "shape"}}, {{"first2", i32({1, 32})}}),
            op("cast", {{"x", "first2"}, {"dtype", "to_fp32"}}, {{"firstF", f32({1, 32})}}),
            op("slice_by_index", {{"x", "context_ids"}, {"begin", "b2"}, {"end", "e2"}}, {{"c0", i32({1, 1})}}),
            op("cast", {{"x", "c0"}, {"dtype", "to_fp32"}}, {{"c0F", f32({1, 1})}}),
            op("sub", {{"x", "firstF"}, {"y", "c0F"}}, {{"logits", f32({1, 32})}}),
            op("cast", {{"x", "option_mask"}, {"dtype", "to_fp32"}}, {{"maskF", f32({1, 32})}}),
            op("sub", {{"x", "maskF"}, {"y", "one"}}, {{"off", f32({1, 32})}}),
            op("mul", {{"x", "off"}, {"y", "big"}}, {{"penalty", f32({1, 32})}}),
            op("add", {{"x", "logits"}, {"y", "penalty"}}, {{"scores", f32({1, 32})}}),
            op("softmax", {{"x", "scores"}, {"axis", "axis"}}, {{"probabilities", f32({1, 32})}}),
        },
        {"logits", "probabilities"});
    // The interface is stated here and again as the inputs of "main" below; names, types and
    // shapes have to agree.
    const std::string desc = description({arrayFeature("context_ids", kArrayInt32, {1, 224}),
                                          arrayFeature("option_ids", kArrayInt32, {1, 32, 96}),
                                          arrayFeature("option_mask", kArrayInt32, {1, 32})},
                                         {arrayFeature("logits", kArrayFloat32, {1, 32}),
                                          arrayFeature("probabilities", kArrayFloat32, {1, 32})});
    // The qualified name picks the free function; a plain writePackage would find this member
    // instead.
    return testsupport::writePackage(
        folder / bundle,
        modelSpec(8, desc,
                  program({{"main", function({{"context_ids", i32({1, 224})},
                                              {"option_ids", i32({1, 32, 96})},
                                              {"option_mask", i32({1, 32})}},
                                             "CoreML7", body)}})));
}

}  // namespace testsupport
