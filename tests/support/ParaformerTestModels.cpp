/*
 * Writes miniature Core ML models whose results can be planned from the input samples, since they
 * do little more than slice. A value placed by plantedAudio keeps its column through the encoder;
 * column 0 then becomes the CIF weight and the columns from 1 on become class scores. The models
 * agree through the two shared widths and the struct's settings, so a set meant to run together
 * should be written from one instance.
 */
#include "tests/support/ParaformerTestModels.hpp"

#include <fstream>

#include "tests/support/ModelWriter.hpp"
#include "tests/support/PackageWriter.hpp"
#include "tests/support/SenseVoiceTestModels.hpp"

namespace testsupport {
namespace {
// Samples per frame and also the feature width. The encoder keeps the first 512 of these columns,
// so columns 512 to 559 reach no later model.
constexpr int kWidth = 560;
constexpr int kDim = 512;
}  // namespace

std::filesystem::path ParaformerModelWriter::writeEncoder(const std::filesystem::path& folder,
                                                          const std::string& bundle) const {
    ModelWriter w;
    auto speech = w.input("speech", "fp32", {1, -1, kWidth});
    w.enumeratedShapes("speech", {{1, 128, kWidth}, {1, 256, kWidth}, {1, 512, kWidth}, {1, 1024, kWidth}, {1, 1800, kWidth}});
    w.input("speech_lengths", "int32", {1});
    // A true end_mask entry ignores the matching end value, so the 0 on the time axis means up to
    // the last frame. The last axis does stop at 512.
    const std::vector<ModelWriter::Arg> slice = {{"x", speech},
                                                 {"begin", w.ints({0, 0, 0})},
                                                 {"end", w.ints({1, 0, kDim})},
                                                 {"end_mask", w.bools({true, true, false})}};
    if (!encoderFp16) {
        w.output(w.op("slice_by_index", slice, "fp32", {1, -1, kDim}, encoderOutputName));
    } else {
        auto rows = w.op("slice_by_index", slice, "fp32", {1, -1, kDim});
        w.output(w.op("cast", {{"x", rows}, {"dtype", w.string("fp16")}}, "fp16", {1, -1, kDim}, encoderOutputName));
    }
    return w.write(folder / bundle);
}

std::filesystem::path ParaformerModelWriter::writeCifAlphas(const std::filesystem::path& folder) const {
    ModelWriter w;
    // The input type follows the encoder's, so both must be written with the same encoderFp16.
    const std::string type = encoderFp16 ? "fp16" : "fp32";
    auto enc = w.input("enc_out", type, {1, -1, kDim});
    w.enumeratedShapes("enc_out", {{1, 128, kDim}, {1, 256, kDim}, {1, 512, kDim}, {1, 1024, kDim}, {1, 1800, kDim}});
    auto first = w.op("slice_by_index",
                      {{"x", enc}, {"begin", w.ints({0, 0, 0})}, {"end", w.ints({1, 0, 1})},
                       {"end_mask", w.bools({true, true, false})}},
                      type, {1, -1, 1});
    auto flat = w.op("squeeze", {{"x", first}, {"axes", w.ints({2})}}, type, {1, -1});
    if (encoderFp16) flat = w.op("cast", {{"x", flat}, {"dtype", w.string("fp32")}}, "fp32", {1, -1});
    // The identity gives the output its name in both cases, whether or not the cast was added.
    w.output(w.op("identity", {{"x", flat}}, "fp32", {1, -1}, alphasName));
    return w.write(folder / "ParaformerCifAlphas.mlmodelc");
}

std::filesystem::path ParaformerModelWriter::writeDecoder(const std::filesystem::path& folder,
                                                          const std::string& bundle) const {
    ModelWriter w;
    w.input("enc", "fp32", {1, 512, kDim});
    w.input("elen", "int32", {1});
    auto ac = w.input("ac", "fp32", {1, 128, kDim});
    w.input("tn", "int32", {1});
    // Columns shift by one because column 0 holds the weight: with 16 classes this reads columns 1
    // to 16, and id 3 scores column 4. 1 + classes must not exceed 512. The other inputs are
    // declared but do not affect the result.
    w.output(w.op("slice_by_index", {{"x", ac}, {"begin", w.ints({0, 0, 1})}, {"end", w.ints({1, 128, 1 + classes})}},
                  "fp32", {1, 128, classes}, logitsName));
    return w.write(folder / bundle);
}

std::filesystem::path ParaformerModelWriter::writeDecoderPackage(const std::filesystem::path& folder) const {
    using namespace spec;
    const auto enc = tensorType(kFloat32, {1, 512, kDim});
    const auto ac = tensorType(kFloat32, {1, 128, kDim});
    const auto one = tensorType(kInt32, {1});
    const auto index = tensorType(kInt32, {3});
    const auto out = tensorType(kFloat32, {1, 128, classes});
    // The same slice as in writeDecoder, spelled out as messages. Constants come before the op
    // that reads them, and logitsName must match in the op, the block and the description.
    const std::string body = block(
        {
            constOp("begin", index, intsValue({3}, {0, 0, 1})),
            constOp("end", index, intsValue({3}, {1, 128, 1 + classes})),
            op("slice_by_index", {{"x", "ac"}, {"begin", "begin"}, {"end", "end"}}, {{logitsName, out}}),
        },
        {logitsName});
    const std::string desc = description({arrayFeature("enc", kArrayFloat32, {1, 512, kDim}),
                                          arrayFeature("elen", kArrayInt32, {1}),
                                          arrayFeature("ac", kArrayFloat32, {1, 128, kDim}),
                                          arrayFeature("tn", kArrayInt32, {1})},
                                         {arrayFeature(logitsName, kArrayFloat32, {})});
    return writePackage(
        folder / "ParaformerDecoder.mlpackage",
        modelSpec(8, desc,
                  program({{"main", function({{"enc", enc}, {"elen", one}, {"ac", ac}, {"tn", one}}, "CoreML7", body)}})));
}

void ParaformerModelWriter::writeAll(const std::filesystem::path& folder) const {
    SenseVoiceModelWriter().writePreprocessor(folder, "ParaformerPreprocessor.mlmodelc");
    writeEncoder(folder);
    writeCifAlphas(folder);
    writeDecoder(folder);
    std::ofstream(folder / "vocab.json", std::ios::binary) << vocabularyJson();
}

std::string ParaformerModelWriter::vocabularyJson() {
    // The position in the array is the token id. The raw string leaves the escapes for the JSON
    // parser to resolve.
    return R"(["<blank>", "<s>", "</s>", "\u4f60", "\u2581ok", "\u597d", "hel@@", "lo", "\u2581world", ""])";
}

std::vector<float> ParaformerModelWriter::plantedAudio(const std::vector<Frame>& frames) {
    std::vector<float> samples(frames.size() * kWidth, 0.0f);
    for (std::size_t t = 0; t < frames.size(); ++t) {
        samples[t * kWidth] = frames[t].alpha;
        // Frame 1 with alpha 0.9 and id 3 sets sample 560 to 0.9 and sample 564 to 0.5, which is
        // column 4, read by the decoder as class 3. An id must stay below `classes` for its vote
        // to be seen.
        if (frames[t].id > 0) samples[t * kWidth + 1 + static_cast<std::size_t>(frames[t].id)] = 0.5f;
    }
    return samples;
}

}  // namespace testsupport
