/*
 * Writes small encoder, decoder and joint models whose results can be predicted frame by frame,
 * then copies finished sets onto a fake hub. The encoder ignores the mel values and emits constant
 * frame numbers, which the joint reads back from channel 0 and compares with the token the decoder
 * carries. The set writers create the folder, add an encoder sized for their mode and share the
 * remaining files. Publishing walks such a folder, so a set has to be written first.
 */
#include "tests/support/UnifiedModels.hpp"

#include <fstream>
#include <sstream>
#include <vector>

#include "tests/support/ModelWriter.hpp"
#include "tests/support/StreamingAsrModels.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Repo.hpp"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

std::int32_t i32(std::int64_t v) { return static_cast<std::int32_t>(v); }

// Flattens a [1, width, 1] step to [width] and slices the range from 0 up to but not including 1,
// which leaves channel 0 as a one-element tensor. The reshape only works when width equals the
// step's element count.
MilValue firstChannel(ModelWriter& w, const MilValue& x, std::int64_t width) {
    auto flat = w.op("reshape", {{"x", x}, {"shape", w.ints({i32(width)})}}, "fp32", {width});
    return w.op("slice_by_index", {{"x", flat}, {"begin", w.ints({0})}, {"end", w.ints({1})}}, "fp32", {1});
}

std::string readFile(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

// One frame for every 160 samples and one more: a window of 16000 samples gives 101. The integer
// division drops an incomplete step.
std::int64_t UnifiedModels::streamingMelFrames(const zuruduve::UnifiedConfig& c) { return c.windowSamples() / 160 + 1; }

std::int64_t UnifiedModels::streamingEncoderFrames(const zuruduve::UnifiedConfig& c) {
    return c.leftFrames() + c.chunkFrames() + c.rightFrames();
}

fs::path UnifiedModels::writeEncoder(const fs::path& file, std::int64_t T, std::int64_t E,
                                    std::optional<float> floatLength) {
    ModelWriter w;
    w.input("mel", "fp32", {1, 128, T});
    auto length = w.input("mel_length", "int32", {1});
    std::vector<float> markers(static_cast<std::size_t>(encoderHidden * E), 0.0f);
    // The data is laid out channel by channel, so the first E values are channel 0 and index t is
    // frame t. The other channels stay zero.
    for (std::int64_t t = 0; t < E; ++t) markers[static_cast<std::size_t>(t)] = static_cast<float>(t);
    auto frames = w.constant("markers", "fp32", {1, encoderHidden, E}, markers);
    // Adding zero leaves the markers as they are but gives the output an operation that can carry
    // the name "encoder".
    w.output(w.op("add", {{"x", frames}, {"y", w.scalar(0.0f)}}, "fp32", {1, encoderHidden, E}, "encoder"));
    // Adding 7 before dividing by 8 rounds up: 1501 becomes 1508, and floor division gives 188,
    // where plain division would give 187.
    auto rounded = w.op("add", {{"x", length}, {"y", w.ints({7})}}, "int32", {1});
    auto frameCount = w.op("floor_div", {{"x", rounded}, {"y", w.ints({8})}}, "int32", {1});
    if (floatLength) {
        w.output(w.op("add", {{"x", w.floats({*floatLength})}, {"y", w.scalar(0.0f)}}, "fp32", {1}, "encoder_length"));
        return w.write(file);
    }
    // The cap keeps the reported length within the E frames that the output holds, even when
    // mel_length asks for more.
    w.output(w.op("minimum", {{"x", frameCount}, {"y", w.ints({i32(E)})}}, "int32", {1}, "encoder_length"));
    return w.write(file);
}

fs::path UnifiedModels::writeDecoder(const fs::path& file) {
    RnntStepModelSpec spec;
    spec.encoderHidden = encoderHidden;
    spec.decoderWidth = decoderWidth;
    spec.stateShape = {2, 1, 640};
    return StreamingAsrModels::writeDecoder(file, spec, RnntStepScript(blankId, 1));
}

fs::path UnifiedModels::writeJoint(const fs::path& file, const JointOptions& o) {
    ModelWriter w;
    auto enc = w.input("encoder_step", "fp32", {1, encoderHidden, 1});
    auto dec = w.input("decoder_step", "fp32", {1, decoderWidth, 1});
    auto marker = firstChannel(w, enc, encoderHidden);
    auto fed = firstChannel(w, dec, decoderWidth);
    MilValue token = marker;
    if (!o.neverBlank) {
        // 1 when the marker was fed last, else 0 (markers are whole numbers).
        auto diff = w.op("sub", {{"x", marker}, {"y", fed}}, "fp32", {1});
        // Squaring removes the sign, and the minimum with 1 turns every difference between whole
        // numbers into 1. Marker 5 after token 3 gives 4, then 1, so same is 0 and the marker
        // wins; marker 5 after token 5 gives 0, so same is 1 and the blank is chosen.
        auto square = w.op("mul", {{"x", diff}, {"y", diff}}, "fp32", {1});
        auto apart = w.op("minimum", {{"x", square}, {"y", w.floats({1.0f})}}, "fp32", {1});
        auto same = w.op("sub", {{"x", w.floats({1.0f})}, {"y", apart}}, "fp32", {1});
        token = w.op("select", {{"cond", same}, {"a", w.floats({static_cast<float>(blankId)})}, {"b", marker}}, "fp32", {1});
    }
    if (o.failAt) {
        // A shape of 2 at the failing marker (1 elsewhere) makes the reshape fail.
        auto d = w.op("sub", {{"x", marker}, {"y", w.floats({static_cast<float>(*o.failAt)})}}, "fp32", {1});
        // The same trick gives 0 at the failing marker and 1 elsewhere, so n is 2 or 1. One
        // element cannot be reshaped to two, so the prediction fails there and passes the token
        // through unchanged otherwise.
        auto sq = w.op("mul", {{"x", d}, {"y", d}}, "fp32", {1});
        auto one = w.op("minimum", {{"x", sq}, {"y", w.floats({1.0f})}}, "fp32", {1});
        auto n = w.op("sub", {{"x", w.floats({2.0f})}, {"y", one}}, "fp32", {1});
        auto shape = w.op("cast", {{"x", n}, {"dtype", w.string("int32")}}, "int32", {1});
        token = w.op("reshape", {{"x", token}, {"shape", shape}}, "fp32", {1});
    }
    if (o.floatTokenId) {
        w.output(w.op("reshape", {{"x", token}, {"shape", w.ints({1, 1, 1})}}, "fp32", {1, 1, 1}, "token_id"));
    } else {
        auto id = w.op("cast", {{"x", token}, {"dtype", w.string("int32")}}, "int32", {1});
        w.output(w.op("reshape", {{"x", id}, {"shape", w.ints({1, 1, 1})}}, "int32", {1, 1, 1}, "token_id"));
    }
    if (o.tokenProb) {
        // Scaling by 0.001 ties the probability to the frame: marker 250 gives 0.25. It uses the
        // marker and not the token, so a blank reports its frame's value too.
        auto p = w.op("mul", {{"x", marker}, {"y", w.floats({0.001f})}}, "fp32", {1});
        w.output(w.op("reshape", {{"x", p}, {"shape", w.ints({1, 1, 1})}}, "fp32", {1, 1, 1}, "token_prob"));
    }
    return w.write(file);
}

namespace {

void writeSharedFiles(const fs::path& folder, const UnifiedJointOptions& joint) {
    namespace names = zuruduve::ModelNames::ParakeetUnified;
    UnifiedModels::writeDecoder(folder / names::decoderFile);
    UnifiedModels::writeJoint(folder / names::jointDecisionFile, joint);
    // The size is blankId + 1 because ids start at 0 and the blank itself needs an entry.
    StreamingAsrModels::writeVocabulary(folder / names::vocab, UnifiedModels::blankId + 1,
                                        {{UnifiedModels::blankId, "<blank>"}});
    std::ofstream(folder / names::metadata) << "{\"model\": \"parakeet-unified-en-0.6b\"}";
}

}  // namespace

fs::path UnifiedModels::writeOfflineSet(const fs::path& folder) {
    fs::create_directories(folder);
    // 188 is 1501 mel frames divided by 8 and rounded up, so a full input uses every encoder
    // frame.
    writeEncoder(folder / zuruduve::ModelNames::ParakeetUnified::offlineEncoderInt8File, 1501, 188);
    writeSharedFiles(folder, {});
    return folder;
}

fs::path UnifiedModels::writeStreamingSet(const fs::path& folder, const zuruduve::UnifiedConfig& config,
                                          const JointOptions& joint) {
    namespace names = zuruduve::ModelNames::ParakeetUnified;
    fs::create_directories(folder);
    // The file name and both frame counts come from the same config, so the encoder's shape
    // matches the configuration its name stands for.
    writeEncoder(folder / names::streamingEncoderFile(zuruduve::UnifiedEncoderPrecision::int8, config.contextSuffix()),
                 streamingMelFrames(config), streamingEncoderFrames(config));
    writeSharedFiles(folder, joint);
    return folder;
}

void UnifiedModels::publish(FakeHub& hub, const fs::path& folder) {
    const zuruduve::Repo repo(zuruduve::Repo::parakeetUnified);
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        // The path relative to the folder keeps the bundle layout on the hub, and generic_string
        // writes it with forward slashes.
        hub.addFile(repo.remotePath(), fs::relative(entry.path(), folder).generic_string(), readFile(entry.path()));
    }
}

}  // namespace testsupport
