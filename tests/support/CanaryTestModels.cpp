/*
 * Builds a run of tiny models whose result can be worked out by hand, because a sample's value
 * picks a scripted token sequence. Samples are reshaped into features, the encoder repeats the
 * features over its channels, the decoder sums the valid frames of channel 0 into a marker placed
 * beside each token id, and the projection looks that pair up in `next`. The table is baked into
 * the projection when it is written, so `chain` has to be called first. The remaining fields vary
 * the shapes, types and lengths the models report.
 */
#include "tests/support/CanaryTestModels.hpp"

#include <fstream>

#include <nlohmann/json.hpp>

#include "tests/support/ModelWriter.hpp"
#include "tests/support/PackageWriter.hpp"

namespace testsupport {
namespace fs = std::filesystem;
namespace {

constexpr std::int64_t kSamples = 240000;
constexpr std::int64_t kMel = 128, kMelFrames = 1501;
// One frame per 1280 samples, rounded up: 240000 / 1280 = 187.5, so 188.
constexpr std::int64_t kFrames = 188;
constexpr std::int64_t kHidden = 1024;

}  // namespace

// Links each token to its successor: chain(1, {100, 101}) stores (1, 13) -> 100 and (1, 100) ->
// 101. The last token gets no entry, so it leads to EOS unless another chain sets one. A token
// that occurs twice keeps only its later successor: {5, 6, 5, 7} decodes as 5, 7.
void CanaryModelWriter::chain(int marker, const std::vector<int>& tokens, int from) {
    for (int t : tokens) {
        next[{marker, from}] = t;
        from = t;
    }
}

// Any precision other than "fp16" and "int8" gets the Int4 name, and decoderName falls back the
// same way, so the two stay paired.
std::string CanaryModelWriter::encoderName(const std::string& precision) {
    if (precision == "fp16") return "Encoder";
    return precision == "int8" ? "EncoderInt8" : "EncoderInt4";
}

std::string CanaryModelWriter::decoderName(const std::string& precision) {
    if (precision == "fp16") return "Decoder";
    return precision == "int8" ? "DecoderInt8" : "DecoderInt4";
}

fs::path CanaryModelWriter::writePreprocessor(const fs::path& folder) const {
    ModelWriter w;
    auto audio = w.input("audio_signal", "fp32", {1, kSamples});
    auto length = w.input("audio_length", "int32", {1});
    // Only the first 128 x 1501 samples fit the feature block; the rest of the window is dropped.
    // Sample s lands in row s / 1501, column s % 1501, which puts samples 0 ... 187 at the start
    // of row 0.
    auto head = w.op("slice_by_index", {{"x", audio}, {"begin", w.ints({0, 0})}, {"end", w.ints({1, kMel * kMelFrames})}},
                     "fp32", {1, kMel * kMelFrames});
    w.output(w.op("reshape", {{"x", head}, {"shape", w.ints({1, kMel, kMelFrames})}}, "fp32", {1, kMel, kMelFrames},
                  "processed"));
    if (emptyProcessedLength) {
        // begin and end are both 0, so the output exists under its usual name but holds no
        // element.
        w.output(w.op("slice_by_index", {{"x", length}, {"begin", w.ints({0})}, {"end", w.ints({0})}}, "int32", {0},
                      "processed_length"));
    } else {
        w.output(w.op("identity", {{"x", length}}, "int32", {1}, "processed_length"));
    }
    return w.write(folder / "Preprocessor.mlmodelc");
}

fs::path CanaryModelWriter::writeEncoder(const fs::path& folder, const std::string& name) const {
    ModelWriter w;
    const std::int64_t width = encoderOutputWidth, frames = encoderOutputFrames;
    auto features = w.input("features", "fp32", {1, kMel, kMelFrames});
    auto length = w.input("features_length", "int32", {1});
    // Frames are cut from the front of the time axis, so encoderOutputFrames can be at most 1501.
    auto first = w.op("slice_by_index",
                      {{"x", features}, {"begin", w.ints({0, 0, 0})}, {"end", w.ints({1, kMel, static_cast<int>(frames)})}},
                      "fp32", {1, kMel, frames});
    // Repeating the 128 rows 1024 / 128 = 8 times fills the channels. encoderOutputWidth has to be
    // a multiple of 128, or the tiled size differs from the declared shape.
    const std::vector<ModelWriter::Arg> tile = {{"x", first}, {"reps", w.ints({1, static_cast<int>(width / kMel), 1})}};
    if (encoderFp16) {
        auto wide = w.op("tile", tile, "fp32", {1, width, frames});
        w.output(w.op("cast", {{"x", wide}, {"dtype", w.string("fp16")}}, "fp16", {1, width, frames}, "encoder"));
    } else {
        w.output(w.op("tile", tile, "fp32", {1, width, frames}, "encoder"));
    }
    if (encoderLengthOutput) {
        if (encoderLengthConstant) {
            // Multiplying by zero keeps the length an input of the result while its value no
            // longer matters; the constant is then added.
            auto zero = w.op("mul", {{"x", length}, {"y", w.ints({0})}}, "int32", {1});
            w.output(w.op("add", {{"x", zero}, {"y", w.ints({*encoderLengthConstant})}}, "int32", {1}, "encoder_length"));
        } else {
            // Integer form of rounding up: 1280 samples give 2559 / 1280 = 1 and 1281 give 2560 /
            // 1280 = 2.
            auto up = w.op("add", {{"x", length}, {"y", w.ints({1279})}}, "int32", {1});
            w.output(w.op("floor_div", {{"x", up}, {"y", w.ints({1280})}}, "int32", {1}, "encoder_length"));
        }
    }
    return w.write(folder / (name + ".mlmodelc"));
}

// Writes the same slice and tile as writeEncoder, but at the fixed size 1024 x 188 in fp32 and
// without an "encoder_length" output. The encoder option fields have no effect here.
fs::path CanaryModelWriter::writeEncoderPackage(const fs::path& folder, const std::string& name) const {
    using namespace spec;
    const auto index = tensorType(kInt32, {3});
    const auto first = tensorType(kFloat32, {1, kMel, kFrames});
    const auto out = tensorType(kFloat32, {1, kHidden, kFrames});
    const std::string body = block(
        {
            constOp("begin", index, intsValue({3}, {0, 0, 0})),
            constOp("end", index, intsValue({3}, {1, kMel, kFrames})),
            constOp("reps", index, intsValue({3}, {1, kHidden / kMel, 1})),
            op("slice_by_index", {{"x", "features"}, {"begin", "begin"}, {"end", "end"}}, {{"first", first}}),
            op("tile", {{"x", "first"}, {"reps", "reps"}}, {{"encoder", out}}),
        },
        {"encoder"});
    // The description gives no shape for "encoder"; the program's own type carries [1, 1024, 188].
    const std::string desc = description(
        {arrayFeature("features", kArrayFloat32, {1, kMel, kMelFrames}), arrayFeature("features_length", kArrayInt32, {1})},
        {arrayFeature("encoder", kArrayFloat32, {})});
    return writePackage(
        folder / (name + ".mlpackage"),
        modelSpec(8, desc,
                  program({{"main", function({{"features", tensorType(kFloat32, {1, kMel, kMelFrames})},
                                              {"features_length", tensorType(kInt32, {1})}},
                                             "CoreML7", body)}})));
}

fs::path CanaryModelWriter::writeDecoder(const fs::path& folder, const std::string& name) const {
    ModelWriter w;
    const std::int64_t L = decoderLength;
    // A negative count means all L positions. Otherwise it can only shorten the sequence, since
    // the slice below takes from L rows.
    const std::int64_t positions = decoderOutputPositions < 0 ? L : decoderOutputPositions;
    const std::int64_t width = decoderOutputWidth;
    auto ids = w.input("input_ids", "int32", {1, L});
    auto mask = w.input("decoder_mask", "fp32", {1, L});
    // Frames come before channels here, the reverse of the encoder's output, so the caller has to
    // swap the two axes in between.
    auto embeddings = w.input("encoder_embeddings", "fp32", {1, kFrames, kHidden});
    auto encoderMask = w.input("encoder_mask", "fp32", {1, kFrames});
    auto idsF = w.op("cast", {{"x", ids}, {"dtype", w.string("fp32")}}, "fp32", {1, L});
    // Positions masked with 0 turn into id 0, whatever the input holds there.
    auto masked = w.op("mul", {{"x", idsF}, {"y", mask}}, "fp32", {1, L});
    auto column0 = w.op("reshape", {{"x", masked}, {"shape", w.ints({1, static_cast<int>(L), 1})}}, "fp32", {1, L, 1});
    auto samples = w.op("slice_by_index",
                        {{"x", embeddings}, {"begin", w.ints({0, 0, 0})}, {"end", w.ints({1, kFrames, 1})}}, "fp32",
                        {1, kFrames, 1});
    auto flat = w.op("reshape", {{"x", samples}, {"shape", w.ints({1, kFrames})}}, "fp32", {1, kFrames});
    // The mask has to come before the sum, so that samples in frames marked invalid add nothing to
    // the marker.
    auto valid = w.op("mul", {{"x", flat}, {"y", encoderMask}}, "fp32", {1, kFrames});
    auto marker = w.op("reduce_sum", {{"x", valid}, {"axes", w.ints({1})}, {"keep_dims", w.boolean(true)}}, "fp32", {1, 1});
    auto marker3 = w.op("reshape", {{"x", marker}, {"shape", w.ints({1, 1, 1})}}, "fp32", {1, 1, 1});
    // The marker is one number for the whole window, repeated so that each position carries it
    // beside its own id.
    auto column1 = w.op("tile", {{"x", marker3}, {"reps", w.ints({1, static_cast<int>(L), 1})}}, "fp32", {1, L, 1});
    auto two = w.op("concat", {{"values", std::vector<MilValue>{column0, column1}}, {"axis", w.scalarInt(2)},
                               {"interleave", w.boolean(false)}},
                    "fp32", {1, L, 2});
    if (positions != L)
        two = w.op("slice_by_index",
                   {{"x", two}, {"begin", w.ints({0, 0, 0})}, {"end", w.ints({1, static_cast<int>(positions), 2})}},
                   "fp32", {1, positions, 2});
    // The padding is given as before and after pairs for the last two axes, so only the end of the
    // last axis grows: 1024 - 2 = 1022 zeros follow the two values. decoderOutputWidth has to be
    // at least 2.
    w.output(w.op("pad", {{"x", two}, {"pad", w.ints({0, 0, 0, static_cast<int>(width - 2)})}}, "fp32",
                  {1, positions, width}, "decoder"));
    return w.write(folder / (name + ".mlmodelc"));
}

fs::path CanaryModelWriter::writeProjection(const fs::path& folder) const {
    ModelWriter w;
    const std::int64_t V = vocab;
    // The table is flat, one block of 16384 entries per marker, 65536 in all. Markers in `next`
    // have to be 0 ... 3 and tokens below 16384 to index inside it.
    const std::int64_t keys = V * markers;
    // Starts with every entry at EOS, so a pair without a successor ends the decoding.
    std::vector<float> table(static_cast<std::size_t>(keys), 3.0f);
    for (const auto& [from, to] : next)
        table[static_cast<std::size_t>(from.first * V + from.second)] = static_cast<float>(to);
    std::vector<float> ramp(static_cast<std::size_t>(V));
    for (std::int64_t k = 0; k < V; ++k) ramp[static_cast<std::size_t>(k)] = static_cast<float>(k);

    auto hidden = w.input("hidden", "fp32", {1, kHidden});
    auto head = w.op("slice_by_index", {{"x", hidden}, {"begin", w.ints({0, 0})}, {"end", w.ints({1, 2})}}, "fp32", {1, 2});
    // The weights 1 and V turn (token, marker) into the table key: token 13 with marker 1 gives 13
    // + 16384 = 16397. A marker of 5 / 16384 adds 5 to the key instead of choosing a block.
    auto scaled = w.op("mul", {{"x", head}, {"y", w.floats({1.0f, static_cast<float>(V)})}}, "fp32", {1, 2});
    auto key = w.op("reduce_sum", {{"x", scaled}, {"axes", w.ints({1})}, {"keep_dims", w.boolean(false)}}, "fp32", {1});
    // Keeps the gather below within the table when the hidden values are out of range.
    auto clipped = w.op("clip", {{"x", key}, {"alpha", w.scalar(0.0f)}, {"beta", w.scalar(static_cast<float>(keys - 1))}},
                        "fp32", {1});
    // Adding 0.5 before the floor rounds to the nearest key; the cast alone would turn 16396.9
    // into 16396.
    auto rounded = w.op("floor", {{"x", w.op("add", {{"x", clipped}, {"y", w.scalar(0.5f)}}, "fp32", {1})}}, "fp32", {1});
    auto index = w.op("cast", {{"x", rounded}, {"dtype", w.string("int32")}}, "int32", {1});
    auto target = w.op("gather", {{"x", w.constant("next_table", "fp32", {keys}, table)}, {"indices", index},
                                  {"axis", w.scalarInt(0)}},
                       "fp32", {1});
    auto target2 = w.op("reshape", {{"x", target}, {"shape", w.ints({1, 1})}}, "fp32", {1, 1});
    // Each logit is minus the squared distance between its index and the target. For target 100
    // the scores at 99, 100 and 101 are -1, 0 and -1, so the target is the single maximum.
    auto distance = w.op("sub", {{"x", w.constant("ramp", "fp32", {1, V}, ramp)}, {"y", target2}}, "fp32", {1, V});
    auto square = w.op("mul", {{"x", distance}, {"y", distance}}, "fp32", {1, V});
    w.output(w.op("mul", {{"x", square}, {"y", w.scalar(-1.0f)}}, "fp32", {1, V}, logitsName));
    return w.write(folder / "Projection.mlmodelc");
}

// The precision only changes the encoder and decoder file names; tensor types still follow the
// fields.
void CanaryModelWriter::writeAll(const fs::path& folder, const std::string& precision) const {
    writePreprocessor(folder);
    writeEncoder(folder, encoderName(precision));
    writeDecoder(folder, decoderName(precision));
    writeProjection(folder);
    std::ofstream(folder / "vocab.json", std::ios::binary) << vocabularyJson();
}

std::string CanaryModelWriter::vocabularyJson() {
    nlohmann::json vocabulary = nlohmann::json::object();
    // The bytes are UTF-8 for U+2581, the word-start mark. The escape ends before the t, which is
    // no hex digit. Ids 3 and 7 are overwritten afterwards, and ids from 1024 up have no text
    // although the projection can choose them.
    for (int k = 0; k < 1024; ++k) vocabulary[std::to_string(k)] = "\xE2\x96\x81t" + std::to_string(k);
    vocabulary["3"] = "<|endoftext|>";
    vocabulary["7"] = "<|en|>";
    return vocabulary.dump();
}

}  // namespace testsupport
