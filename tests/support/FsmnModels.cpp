/*
 * Builds two small Core ML graphs op by op and writes them out: one reduces a waveform to an
 * energy per frame, the other turns that energy into a silence and a speech score. The scorer is
 * written both compiled and as a package, and silenceProbability repeats its formula in C++, so a
 * change to the formula has to be made in all three. The writers read the struct's fields when
 * called, so set those first.
 */
#include "tests/support/FsmnModels.hpp"

#include <cmath>

#include "tests/support/ModelWriter.hpp"
#include "tests/support/PackageWriter.hpp"

namespace testsupport {
namespace {
// Shared by both scorer writers, so the compiled model and the package accept the same frame
// counts.
const std::vector<std::vector<std::int64_t>> kBuckets = {{1, 512, 400}, {1, 1024, 400}, {1, 2048, 400}, {1, 3072, 400}};
}

std::filesystem::path FsmnModelWriter::writePreprocessor(const std::filesystem::path& folder,
                                                         const std::string& bundle) const {
    ModelWriter w;
    auto x = w.input("waveform", "fp32", {1, -1});
    w.rangeDims("waveform", {{1, 1}, {1, 1000000}});
    // Stride equals size, so frames don't overlap and a partial last frame is dropped: 400 samples
    // at 160 give 2 frames.
    auto frames = w.op("sliding_windows",
                       {{"x", x}, {"axis", w.scalarInt(1)}, {"size", w.scalarInt(frameSamples)},
                        {"stride", w.scalarInt(frameSamples)}},
                       "fp32", {1, -1, frameSamples});
    auto sq = w.op("mul", {{"x", frames}, {"y", frames}}, "fp32", {1, -1, frameSamples});
    auto mean = w.op("reduce_mean", {{"x", sq}, {"axes", w.ints({2})}, {"keep_dims", w.boolean(true)}}, "fp32",
                     {1, -1, 1});
    // Undoes the input scale, squared because the mean is of squares: amplitude 0.5 arrives as
    // 16384, and 16384^2 / 32768^2 = 0.25.
    auto energy = w.op("mul", {{"x", mean}, {"y", w.scalar(1.0f / (32768.0f * 32768.0f))}}, "fp32", {1, -1, 1});
    w.output(w.op("tile", {{"x", energy}, {"reps", w.ints({1, 1, 400})}}, "fp32", {1, -1, 400}, featuresName));
    return w.write(folder / bundle);
}

std::filesystem::path FsmnModelWriter::writeScorer(const std::filesystem::path& folder,
                                                   const std::string& bundle) const {
    ModelWriter w;
    auto feats = w.input("feats", "fp32", {1, -1, 400});
    w.enumeratedShapes("feats", kBuckets);
    // The maximum means a single high value among the 400 is enough to pull the frame towards
    // speech.
    auto e = w.op("reduce_max", {{"x", feats}, {"axes", w.ints({2})}, {"keep_dims", w.boolean(true)}}, "fp32",
                  {1, -1, 1});
    auto d = w.op("sub", {{"x", w.scalar(level)}, {"y", e}}, "fp32", {1, -1, 1});
    auto z = w.op("mul", {{"x", d}, {"y", w.scalar(gain)}}, "fp32", {1, -1, 1});
    auto s = w.op("sigmoid", {{"x", z}}, "fp32", {1, -1, 1});
    // With the add below this gives [s, 1 - s]: s = 0.9 becomes [0.9, -0.9], then [0.9, 0.1].
    auto m = w.op("mul", {{"x", s}, {"y", w.constant("b", "fp32", {1, 1, 2}, {1, -1})}}, "fp32", {1, -1, 2});
    w.output(w.op("add", {{"x", m}, {"y", w.constant("a", "fp32", {1, 1, 2}, {0, 1})}}, "fp32", {1, -1, 2},
                  scoresName));
    return w.write(folder / bundle);
}

std::filesystem::path FsmnModelWriter::writeScorerPackage(const std::filesystem::path& folder,
                                                          const std::string& bundle) const {
    using namespace spec;
    const auto in = tensorType(kFloat32, {1, -1, 400});
    const auto one = tensorType(kFloat32, {1, -1, 1});
    const auto two = tensorType(kFloat32, {1, -1, 2});
    const auto scalar = tensorType(kFloat32, {});
    const auto pair = tensorType(kFloat32, {1, 1, 2});
    // The same ops as writeScorer, linked by name: each op refers to constants or results defined
    // above it, so the order matters.
    const std::string body = block(
        {
            constOp("axes", tensorType(kInt32, {1}), intsValue({1}, {2})),
            constOp("keep", tensorType(kBool, {}), boolValue(true)),
            constOp("level", scalar, floatsValue({}, {level})),
            constOp("gain", scalar, floatsValue({}, {gain})),
            constOp("b", pair, floatsValue({1, 1, 2}, {1, -1})),
            constOp("a", pair, floatsValue({1, 1, 2}, {0, 1})),
            op("reduce_max", {{"x", "feats"}, {"axes", "axes"}, {"keep_dims", "keep"}}, {{"e", one}}),
            op("sub", {{"x", "level"}, {"y", "e"}}, {{"d", one}}),
            op("mul", {{"x", "d"}, {"y", "gain"}}, {{"z", one}}),
            op("sigmoid", {{"x", "z"}}, {{"s", one}}),
            op("mul", {{"x", "s"}, {"y", "b"}}, {{"m", two}}),
            op("add", {{"x", "m"}, {"y", "a"}}, {{scoresName, two}}),
        },
        {scoresName});
    ArrayOptions buckets;
    buckets.enumerated = kBuckets;
    const std::string desc = description({arrayFeature("feats", kArrayFloat32, {1, 512, 400}, buckets)},
                                         {arrayFeature(scoresName, kArrayFloat32, {})});
    return writePackage(folder / bundle, modelSpec(8, desc, program({{"main", function({{"feats", in}}, "CoreML7", body)}})));
}

void FsmnModelWriter::writeAll(const std::filesystem::path& folder) const {
    writePreprocessor(folder);
    writeScorer(folder);
}

float FsmnModelWriter::silenceProbability(double energy) const {
    // With the defaults, energy 0 gives 1 / (1 + exp(-10)), about 0.99995.
    return static_cast<float>(1.0 / (1.0 + std::exp(-static_cast<double>(gain) * (level - energy))));
}

}  // namespace testsupport
