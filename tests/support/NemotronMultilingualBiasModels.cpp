/*
 * Writes step models that score a frame from one table of graded logits, so that a bonus on a
 * token can visibly change a decode step. logitTable turns two scripts into that table, and the
 * compiled joint, the compiled decoder_joint and the package form all index it by encoder row and
 * last fed token. The two set writers first lay down the base multilingual set with some step
 * models switched off, then put the graded ones beside it.
 */
#include "tests/support/NemotronMultilingualBiasModels.hpp"

#include "tests/support/ModelWriter.hpp"
#include "tests/support/PackageWriter.hpp"
#include "tests/support/StreamingAsrModels.hpp"
#include "tests/support/TempDirectory.hpp"

namespace testsupport {

namespace fs = std::filesystem;
using B = NemotronMultilingualBiasModels;
using M = NemotronMultilingualModels;

namespace {

// The fed token runs from 0 up to the blank, so each row takes blankId + 1 = 11 entries: row 2
// with fed token 7 is entry 2 × 11 + 7 = 29.
constexpr std::int64_t kColumns = M::blankId + 1;
const std::vector<std::int64_t> kBiasState{M::layers, 1, M::hidden};

std::int32_t n32(std::int64_t v) { return static_cast<std::int32_t>(v); }

// "logits" [1, 1, 1, 11]: the table's entry at row × 11 + fed (both [1] fp32).
MilValue gradedLogits(ModelWriter& w, const MilValue& row, const MilValue& fed, const B::Graded& graded) {
    const auto table = B::logitTable(graded);
    const std::int64_t entries = static_cast<std::int64_t>(table.size()) / M::logitCount;
    // The index is worked out in fp32, the type of both inputs, and cast only because gather needs
    // integer indices. Whole numbers this small are exact in fp32.
    auto base = w.op("mul", {{"x", row}, {"y", w.floats({static_cast<float>(kColumns)})}}, "fp32", {1});
    auto at = w.op("add", {{"x", base}, {"y", fed}}, "fp32", {1});
    auto index = w.op("cast", {{"x", at}, {"dtype", w.string("int32")}}, "int32", {1});
    auto picked = w.op("gather", {{"x", w.constant("graded_table", "fp32", {entries, M::logitCount}, table)},
                                  {"indices", index}, {"axis", w.scalarInt(0)}},
                       "fp32", {1, M::logitCount});
    return w.op("reshape", {{"x", picked}, {"shape", w.ints({1, 1, 1, M::logitCount})}}, "fp32",
                {1, 1, 1, M::logitCount}, "logits");
}

}  // namespace

std::vector<float> B::logitTable(const Graded& graded) {
    const auto top = graded.script.table();
    const auto second = graded.runnerUp.table();
    std::vector<float> logits(top.size() * M::logitCount, 0.0f);
    // For entry 29 with top token 3 and runner-up 5, the scores start at 29 × 11 = 319, so
    // logits[322] becomes 2 and logits[324] becomes 1. A bonus above 1 on token 5 then wins the
    // step.
    for (std::size_t i = 0; i < top.size(); ++i) {
        // An id outside the 11 columns is skipped, since writing it would land in another entry's
        // scores.
        if (top[i] >= 0 && top[i] < M::logitCount) logits[i * M::logitCount + static_cast<std::size_t>(top[i])] = 2.0f;
        // Past the end of a shorter runner-up table the blank stands in, and the next test bars
        // it, so no runner-up is set. Comparing with top[i] keeps the 1 from overwriting a 2.
        const int r = i < second.size() ? second[i] : M::blankId;
        if (r >= 0 && r < M::blankId && r != top[i]) logits[i * M::logitCount + static_cast<std::size_t>(r)] = 1.0f;
    }
    return logits;
}

fs::path B::writeJoint(const fs::path& folder, const Graded& graded) {
    ModelWriter w;
    auto enc = w.input("encoder", "fp32", {1, M::encoderDim, 1});
    auto dec = w.input("decoder", "fp32", {1, M::hidden, 1});
    // This model has no token input: it takes the fed token from channel 0 of the decoder output,
    // so it must be paired with a decoder that puts it there.
    w.output(gradedLogits(w, StreamingAsrModels::firstChannel(w, enc, M::encoderDim),
                          StreamingAsrModels::firstChannel(w, dec, M::hidden), graded));
    return w.write(folder);
}

fs::path B::writeDecoderJoint(const fs::path& folder, const Graded& graded) {
    ModelWriter w;
    auto token = w.input("token", "int32", {1, 1});
    w.input("token_length", "int32", {1});
    auto h = w.input("h_in", "fp32", kBiasState);
    auto c = w.input("c_in", "fp32", kBiasState);
    auto enc = w.input("encoder", "fp32", {1, M::encoderDim, 1});
    auto fed = w.op("cast", {{"x", token}, {"dtype", w.string("fp32")}}, "fp32", {1, 1});
    // The token is needed in two shapes: [1] to join the table index, and [1, 1, 1] for the state
    // outputs.
    auto fed1 = w.op("reshape", {{"x", fed}, {"shape", w.ints({1})}}, "fp32", {1});
    auto fed3 = w.op("reshape", {{"x", fed}, {"shape", w.ints({1, 1, 1})}}, "fp32", {1, 1, 1});
    w.output(gradedLogits(w, StreamingAsrModels::firstChannel(w, enc, M::encoderDim), fed1, graded));
    auto [hOut, cOut] = StreamingAsrModels::stateOutputs(w, h, c, fed3, M::stepSpec());
    w.output(hOut);
    w.output(cOut);
    return w.write(folder);
}

fs::path B::writeDecoderJointPackage(const fs::path& package, const Graded& graded) {
    using namespace spec;
    const auto table = logitTable(graded);
    const std::int64_t entries = static_cast<std::int64_t>(table.size()) / M::logitCount;
    const auto f1 = tensorType(kFloat32, {1});
    const auto state = tensorType(kFloat32, kBiasState);
    const auto logits = tensorType(kFloat32, {1, 1, 1, M::logitCount});
    // Operations refer to one another by name, so constants come first and each result precedes
    // its use. The slice keeps only channel 0 of the encoder frame, which is the row, and adding
    // zero passes both states through unchanged under their output names.
    const std::string body = block(
        {
            constOp("begin", tensorType(kInt32, {3}), intsValue({3}, {0, 0, 0})),
            constOp("end", tensorType(kInt32, {3}), intsValue({3}, {1, 1, 1})),
            constOp("one", tensorType(kInt32, {1}), intsValue({1}, {1})),
            constOp("to_fp32", tensorType(kString, {}), stringValue("fp32")),
            constOp("to_int32", tensorType(kString, {}), stringValue("int32")),
            constOp("columns", f1, floatsValue({1}, {static_cast<float>(kColumns)})),
            constOp("zero", tensorType(kFloat32, {}), floatsValue({}, {0.0f})),
            constOp("axis", tensorType(kInt32, {}), intsValue({}, {0})),
            constOp("table", tensorType(kFloat32, {entries, M::logitCount}),
                    floatsValue({entries, M::logitCount}, table)),
            constOp("logits_shape", tensorType(kInt32, {4}), intsValue({4}, {1, 1, 1, n32(M::logitCount)})),
            op("slice_by_index", {{"x", "encoder"}, {"begin", "begin"}, {"end", "end"}},
               {{"corner", tensorType(kFloat32, {1, 1, 1})}}),
            op("reshape", {{"x", "corner"}, {"shape", "one"}}, {{"row", f1}}),
            op("cast", {{"x", "token"}, {"dtype", "to_fp32"}}, {{"fed2", tensorType(kFloat32, {1, 1})}}),
            op("reshape", {{"x", "fed2"}, {"shape", "one"}}, {{"fed", f1}}),
            op("mul", {{"x", "row"}, {"y", "columns"}}, {{"base", f1}}),
            op("add", {{"x", "base"}, {"y", "fed"}}, {{"at", f1}}),
            op("cast", {{"x", "at"}, {"dtype", "to_int32"}}, {{"index", tensorType(kInt32, {1})}}),
            op("gather", {{"x", "table"}, {"indices", "index"}, {"axis", "axis"}},
               {{"picked", tensorType(kFloat32, {1, M::logitCount})}}),
            op("reshape", {{"x", "picked"}, {"shape", "logits_shape"}}, {{"logits", logits}}),
            op("add", {{"x", "h_in"}, {"y", "zero"}}, {{"h_out", state}}),
            op("add", {{"x", "c_in"}, {"y", "zero"}}, {{"c_out", state}}),
        },
        {"logits", "h_out", "c_out"});
    const std::string desc = description({arrayFeature("token", kArrayInt32, {1, 1}),
                                          arrayFeature("token_length", kArrayInt32, {1}),
                                          arrayFeature("h_in", kArrayFloat32, kBiasState),
                                          arrayFeature("c_in", kArrayFloat32, kBiasState),
                                          arrayFeature("encoder", kArrayFloat32, {1, M::encoderDim, 1})},
                                         {arrayFeature("logits", kArrayFloat32, {1, 1, 1, M::logitCount}),
                                          arrayFeature("h_out", kArrayFloat32, kBiasState),
                                          arrayFeature("c_out", kArrayFloat32, kBiasState)});
    // These inputs must agree in name, type and shape with the description above.
    const std::string fn = function({{"token", tensorType(kInt32, {1, 1})},
                                     {"token_length", tensorType(kInt32, {1})},
                                     {"h_in", state},
                                     {"c_in", state},
                                     {"encoder", tensorType(kFloat32, {1, M::encoderDim, 1})}},
                                    "CoreML7", body);
    return writePackage(package, modelSpec(8, desc, program({{"main", fn}})));
}

fs::path B::writeBareSet(const fs::path& folder, const Graded& graded) {
    M::Options o;
    o.script = graded.script;
    // The graded joint goes to the same joint.mlmodelc path below, so the base set must not write
    // its own there.
    o.joint = false;
    M::writeSet(folder, o);
    writeJoint(folder / "joint.mlmodelc", graded);
    return folder;
}

fs::path B::writeArgmaxSet(const fs::path& folder, const Graded& graded, DecoderJoint decoderJoint) {
    M::Options o;
    o.script = graded.script;
    // Without the separate decoder and joint, steps go through the argmax model, which outputs a
    // token id and no scores. It follows graded.script, so it picks the token that the graded
    // table scores 2.
    o.decoder = o.joint = false;
    o.decoderJointArgmax = true;
    M::writeSet(folder, o);
    if (decoderJoint == DecoderJoint::compiled) writeDecoderJoint(folder / "decoder_joint.mlmodelc", graded);
    if (decoderJoint == DecoderJoint::package) writeDecoderJointPackage(folder / "decoder_joint.mlpackage", graded);
    return folder;
}

}  // namespace testsupport
