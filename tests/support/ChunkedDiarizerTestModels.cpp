/*
 * Writes a segmentation and an embedding model as MIL graphs through ModelWriter, and makes the
 * audio to run them on. In the small recipe both graphs start from `frameLevels`, so the
 * thresholds of the one and the pivot of the other apply to the same loudness figure. A sine of
 * amplitude a has a mean absolute value of about 0.64a: a planted voice of 0.1 reads near 0.064
 * and one of 0.5 near 0.32, on either side of the default `loudLevel` and `pivot`. With
 * `realistic` set, random weights replace that recipe and the levels no longer matter.
 */
#include "tests/support/ChunkedDiarizerTestModels.hpp"

#include <cmath>
#include <string>

#include "tests/support/ModelWriter.hpp"
#include "tests/support/OfflineDiarizerTestModels.hpp"
#include "tests/support/RandomValues.hpp"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

constexpr int kSamples = 160000;
constexpr int kFrames = 589;
constexpr int kFrameSamples = 270;

// [rows, samples] -> [rows, 589] mean absolute amplitude of each 270-sample frame.
MilValue frameLevels(ModelWriter& w, const MilValue& audio3d, std::int64_t rows) {
    auto a = w.op("abs", {{"x", audio3d}}, "fp32", {rows, 1, kSamples});
    // A stride equal to the kernel length gives 592 whole frames, and the slice below keeps the
    // first 589. Audio from sample 589 * 270 = 159030 on therefore reaches neither small model.
    const std::int64_t out = (kSamples - kFrameSamples) / kFrameSamples + 1;  // 592
    auto k = w.constant("frame_kernel", "fp32", {1, 1, kFrameSamples},
                        std::vector<float>(kFrameSamples, 1.0f / kFrameSamples));
    auto c = w.op("conv", {{"x", a}, {"weight", k}, {"strides", w.ints({kFrameSamples})}, {"pad_type", w.string("valid")}},
                  "fp32", {rows, 1, out});
    auto s = w.op("slice_by_index", {{"x", c}, {"begin", w.ints({0, 0, 0})}, {"end", w.ints({static_cast<int>(rows), 1, kFrames})}},
                  "fp32", {rows, 1, kFrames});
    return w.op("reshape", {{"x", s}, {"shape", w.ints({static_cast<int>(rows), kFrames})}}, "fp32", {rows, kFrames});
}

// Squaring the strided convolution and taking the log gives 80 non-negative band energies per step
// on a log scale. The 1e-6 keeps the log finite for silent input. The trunk draws from `seed + 1`,
// so its weights do not repeat those of the front end.
void writeRealisticEmbedding(ModelWriter& w, unsigned seed, int batch) {
    const std::int64_t B = batch;
    auto waveform = w.input("waveform", "fp32", {B, kSamples});
    auto mask = w.input("mask", "fp32", {B, kFrames});
    auto x = w.op("expand_dims", {{"x", waveform}, {"axes", w.ints({1})}}, "fp32", {B, 1, kSamples});
    // An 80-channel strided front end in place of the FBANK.
    const std::int64_t T = (kSamples - 400) / 160 + 1;  // 998
    auto spectrum = w.op("conv", {{"x", x}, {"weight", w.constant("fe_w", "fp32", {80, 1, 400}, randomValues(80 * 400, seed, 0.05f))},
                                  {"strides", w.ints({160})}, {"pad_type", w.string("valid")}},
                         "fp32", {B, 80, T});
    auto power = w.op("mul", {{"x", spectrum}, {"y", spectrum}}, "fp32", {B, 80, T});
    auto logPower = w.op("log", {{"x", w.op("add", {{"x", power}, {"y", w.scalar(1e-6f)}}, "fp32", {B, 80, T})}}, "fp32",
                         {B, 80, T});
    auto features = w.op("transpose", {{"x", logPower}, {"perm", w.ints({0, 2, 1})}}, "fp32", {B, T, 80});
    w.output(writeRealisticEmbeddingTrunk(w, seed + 1, kSamples, kFrames, features, mask, B, "embedding"));
}

}  // namespace

std::vector<float> ChunkedDiarizerModelSet::direction() const { return unitDirection(seed); }

fs::path ChunkedDiarizerModelSet::writeSegmentation(const fs::path& path) const {
    ModelWriter w;
    if (realistic) {
        writeRealisticPowersetSegmentation(w, seed, kSamples, segmentationOutput, 2);
        return w.write(path);
    }
    auto audio = w.input("audio", "fp32", {1, 1, kSamples});
    auto levels = frameLevels(w, audio, 1);                                                       // [1, 589]
    auto column = w.op("expand_dims", {{"x", levels}, {"axes", w.ints({2})}}, "fp32", {1, kFrames, 1});  // [1, 589, 1]
    // silence 0, speaker 0: k(m - quiet), speaker 1: k(2m - quiet - loud); the rest far below.
    const float k = 100.0f;
    // The lines cross at the two thresholds, which needs quietLevel < loudLevel for class 1 to
    // have a range of its own. With the defaults, m = 0.01 scores 0, -1, -20 (silence), m = 0.1
    // scores 0, 8, -2 (speaker 0) and m = 0.3 scores 0, 28, 38 (speaker 1). The last four classes
    // stay at -30, below the constant 0 of silence.
    auto weight = w.constant("class_w", "fp32", {7, 1}, {0, k, 2 * k, 0, 0, 0, 0});
    auto bias = w.constant("class_b", "fp32", {7}, {0, -k * quietLevel, -k * (quietLevel + loudLevel), -30, -30, -30, -30});
    w.output(w.op("linear", {{"x", column}, {"weight", weight}, {"bias", bias}}, "fp32", {1, kFrames, 7},
                  segmentationOutput));
    return w.write(path);
}

fs::path ChunkedDiarizerModelSet::writeEmbedding(const fs::path& path) const {
    ModelWriter w;
    if (realistic) {
        // The offset keeps these weights apart from the segmentation's, which start from `seed`
        // itself.
        writeRealisticEmbedding(w, seed + 50, embeddingBatch);
        return w.write(path);
    }
    auto waveform = w.input("waveform", "fp32", {3, kSamples});
    auto mask = w.input("mask", "fp32", {3, kFrames});
    auto audio3d = w.op("expand_dims", {{"x", waveform}, {"axes", w.ints({1})}}, "fp32", {3, 1, kSamples});
    auto levels = frameLevels(w, audio3d, 3);
    auto product = w.op("mul", {{"x", levels}, {"y", mask}}, "fp32", {3, kFrames});
    auto numerator = w.op("reduce_sum", {{"x", product}, {"axes", w.ints({1})}, {"keep_dims", w.boolean(true)}}, "fp32", {3, 1});
    auto mass = w.op("reduce_sum", {{"x", mask}, {"axes", w.ints({1})}, {"keep_dims", w.boolean(true)}}, "fp32", {3, 1});
    // The 1e-6 keeps an all-zero mask from dividing by zero: its mean becomes 0, so the row comes
    // out as -pivot * scale, or -20 times the direction with the defaults.
    auto mean = w.op("real_div", {{"x", numerator}, {"y", w.op("add", {{"x", mass}, {"y", w.scalar(1e-6f)}}, "fp32", {3, 1})}},
                     "fp32", {3, 1});
    // The sign of this difference decides which way the embedding points. A masked mean of 0.3
    // gives (0.3 - 0.2) * 100 = 10 times the direction, one of 0.06 gives -14 times it.
    auto centred = w.op("sub", {{"x", mean}, {"y", w.scalar(pivot)}}, "fp32", {3, 1});
    std::vector<float> dir = direction();
    for (float& v : dir) v *= scale;
    auto d = w.constant("direction", "fp32", {1, 256}, dir);
    w.output(w.op("mul", {{"x", centred}, {"y", d}}, "fp32", {3, 256}, embeddingOutput));
    return w.write(path);
}

void ChunkedDiarizerModelSet::write(const fs::path& folder) const {
    fs::create_directories(folder);
    writeSegmentation(folder / "pyannote_segmentation.mlmodelc");
    writeEmbedding(folder / "wespeaker_v2.mlmodelc");
}

// The bundles have to be on disk before the folder is served, so `set.write` comes first.
void serveChunkedDiarizerModels(FakeHub& hub, const ChunkedDiarizerModelSet& set, const fs::path& scratch) {
    set.write(scratch);
    serveDiarizerFolder(hub, scratch);
}

std::vector<float> plantedVoices(const std::vector<std::pair<double, float>>& spans) {
    std::vector<float> out;
    for (const auto& [seconds, amplitude] : spans) {
        const auto n = static_cast<std::size_t>(std::llround(seconds * 16000.0));
        const std::size_t begin = out.size();
        // The phase runs on from the start of the whole buffer, not of the span, so neighbouring
        // spans differ in amplitude without restarting the sine. A span of 0.5 s adds 8000
        // samples.
        for (std::size_t i = 0; i < n; ++i)
            out.push_back(amplitude * static_cast<float>(std::sin(2.0 * M_PI * 220.0 * static_cast<double>(begin + i) / 16000.0)));
    }
    return out;
}

}  // namespace testsupport
