/*
 * Builds models with results that can be worked out by hand. The preprocessor cuts the waveform
 * into frames and scales them, and the encoder takes the first `classes` values of each frame
 * directly as class scores. A sample's offset inside its frame therefore decides which class it
 * raises, which is what plantedAudio() relies on. The struct's fields set widths, dtypes and
 * output names, so they have to be set before a write call.
 */
#include "tests/support/SenseVoiceTestModels.hpp"

#include <fstream>

#include "tests/support/ModelWriter.hpp"
#include "tests/support/PackageWriter.hpp"

namespace testsupport {
namespace {
// The frame width of the encoder input and of the planted audio. featureWidth changes only the
// preprocessor, so another value there gives features that no longer fit the encoder.
constexpr int kWidth = 560;
}

std::filesystem::path SenseVoiceModelWriter::writePreprocessor(const std::filesystem::path& folder,
                                                               const std::string& bundle) const {
    ModelWriter w;
    auto x = w.input("waveform", "fp32", {1, -1});
    w.rangeDims("waveform", {{1, 1}, {1, 4000000}});
    // Stride equals size, so frames do not overlap and an incomplete last one is dropped: 1400
    // samples at width 560 give 2 frames, and the last 280 samples are lost.
    auto frames = w.op("sliding_windows",
                       {{"x", x}, {"axis", w.scalarInt(1)}, {"size", w.scalarInt(featureWidth)}, {"stride", w.scalarInt(featureWidth)}},
                       "fp32", {1, -1, featureWidth});
    if (!featuresFp16) {
        w.output(w.op("mul", {{"x", frames}, {"y", w.scalar(1.0f / 32768.0f)}}, "fp32", {1, -1, featureWidth}, featuresName));
    } else {
        // The output name belongs to the last op, so here the product stays unnamed and the cast
        // carries featuresName.
        auto scaled = w.op("mul", {{"x", frames}, {"y", w.scalar(1.0f / 32768.0f)}}, "fp32", {1, -1, featureWidth});
        w.output(w.op("cast", {{"x", scaled}, {"dtype", w.string("fp16")}}, "fp16", {1, -1, featureWidth}, featuresName));
    }
    return w.write(folder / bundle);
}

std::filesystem::path SenseVoiceModelWriter::writePreprocessorPackage(const std::filesystem::path& folder,
                                                                      const std::string& bundle) const {
    using namespace spec;
    const auto in = tensorType(kFloat32, {1, -1});
    const auto frames = tensorType(kFloat32, {1, -1, featureWidth});
    const auto scalarInt = tensorType(kInt32, {});
    // The same graph as in writePreprocessor(), with values linked by name instead of by handle:
    // each string on the right of an input must match a constant, an earlier result or the
    // function input "waveform". "size" also serves as the stride. A change to one version has to
    // be made in the other too.
    const std::string body = block(
        {
            constOp("axis", scalarInt, intsValue({}, {1})),
            constOp("size", scalarInt, intsValue({}, {featureWidth})),
            constOp("scale", tensorType(kFloat32, {}), floatsValue({}, {1.0f / 32768.0f})),
            op("sliding_windows", {{"x", "waveform"}, {"axis", "axis"}, {"size", "size"}, {"stride", "size"}},
               {{"frames", frames}}),
            op("mul", {{"x", "frames"}, {"y", "scale"}}, {{featuresName, frames}}),
        },
        {featuresName});
    ArrayOptions ranges;
    ranges.ranges = {{1, 1}, {1, 4000000}};
    const std::string desc = description({arrayFeature("waveform", kArrayFloat32, {1, 560}, ranges)},
                                         {arrayFeature(featuresName, kArrayFloat32, {})});
    return writePackage(folder / bundle,
                        modelSpec(8, desc, program({{"main", function({{"waveform", in}}, "CoreML7", body)}})));
}

std::filesystem::path SenseVoiceModelWriter::writeEncoder(const std::filesystem::path& folder,
                                                          const std::string& bundle) const {
    const std::int64_t v = classes;
    ModelWriter w;
    auto speech = w.input("speech", "fp32", {1, -1, kWidth});
    w.enumeratedShapes("speech", {{1, 128, kWidth}, {1, 256, kWidth}, {1, 512, kWidth}, {1, 1024, kWidth}, {1, 1800, kWidth}});
    // No op reads this input, so the output has B + 4 frames whatever length is passed.
    w.input("speech_lengths", "int32", {1});
    auto language = w.input("language", "int32", {1});
    auto textnorm = w.input("textnorm", "int32", {1});
    // The end mask takes the first two axes in full, so the 0 given as the end of the frame axis
    // is ignored. Only the last axis is cut, to `classes`, which must not exceed 560.
    auto audio = w.op("slice_by_index",
                      {{"x", speech}, {"begin", w.ints({0, 0, 0})}, {"end", w.ints({1, 0, classes})},
                       {"end_mask", w.bools({true, true, false})}},
                      "fp32", {1, -1, v});
    std::vector<float> ramp(static_cast<std::size_t>(classes));
    for (int k = 0; k < classes; ++k) ramp[static_cast<std::size_t>(k)] = static_cast<float>(k);
    auto r = w.constant("ramp", "fp32", {1, 1, v}, ramp);
    // -(k - id)^2: the highest score at class id.
    const auto peakAt = [&](const MilValue& id) {
        // The id is cast to match the float ramp and then broadcast over all classes. For id 3,
        // classes 2, 3 and 4 score -1, 0 and -1.
        auto f = w.op("cast", {{"x", id}, {"dtype", w.string("fp32")}}, "fp32", {1});
        auto d = w.op("sub", {{"x", r}, {"y", f}}, "fp32", {1, 1, v});
        auto sq = w.op("mul", {{"x", d}, {"y", d}}, "fp32", {1, 1, v});
        return w.op("mul", {{"x", sq}, {"y", w.scalar(-1.0f)}}, "fp32", {1, 1, v});
    };
    // Two frames laid end to end, each with 1 at class 0: with 32 classes these are elements 0 and
    // 32.
    std::vector<float> blanks(static_cast<std::size_t>(2 * classes), 0.0f);
    blanks[0] = 1.0f;
    blanks[static_cast<std::size_t>(classes)] = 1.0f;
    auto blank = w.constant("blank", "fp32", {1, 2, v}, blanks);
    // The order here fixes the frame numbers: language, textnorm, two blanks, then audio frame t
    // at output frame t + 4.
    const std::vector<MilValue> parts{peakAt(language), peakAt(textnorm), blank, audio};
    if (!logitsFp16) {
        w.output(w.op("concat", {{"values", parts}, {"axis", w.scalarInt(1)}}, "fp32", {1, -1, v}, logitsName));
    } else {
        auto all = w.op("concat", {{"values", parts}, {"axis", w.scalarInt(1)}}, "fp32", {1, -1, v});
        w.output(w.op("cast", {{"x", all}, {"dtype", w.string("fp16")}}, "fp16", {1, -1, v}, logitsName));
    }
    return w.write(folder / bundle);
}

// Uses the default bundle names; dtypes and widths follow the fields as they are set at the time
// of the call.
void SenseVoiceModelWriter::writeAll(const std::filesystem::path& folder) const {
    writePreprocessor(folder);
    writeEncoder(folder);
    // The temporary stream closes at the end of the statement, so the file is complete on return.
    std::ofstream(folder / "vocab.json", std::ios::binary) << vocabularyJson();
}

std::string SenseVoiceModelWriter::vocabularyJson() {
    return R"({"0": "<blank>", "1": "<|en|>", "2": "<|zh|>", "3": "<|ko|>", "4": "<||>", "5": "\u2581hello",)"
           R"( "6": "\u2581world", "7": "a", "9": "b", "14": "<|withitn|>", "15": "<|woitn|>"})";
}

std::vector<float> SenseVoiceModelWriter::plantedAudio(const std::vector<int>& frameClasses) {
    std::vector<float> samples(frameClasses.size() * kWidth, 0.0f);
    // Frame 2 with class 5 sets sample 2 * 560 + 5 = 1125. A class must be below 560 to stay in
    // its own frame, and below `classes` for the encoder to see it.
    for (std::size_t t = 0; t < frameClasses.size(); ++t)
        if (frameClasses[t] > 0) samples[t * kWidth + static_cast<std::size_t>(frameClasses[t])] = 0.5f;
    return samples;
}

}  // namespace testsupport
