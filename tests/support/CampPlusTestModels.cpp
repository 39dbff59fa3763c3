/*
 * Builds stand-alone Core ML models for speaker embedding tests: a preprocessor that turns a
 * waveform into feature frames, and a model that turns those frames into a 1 x 192 embedding.
 * `realistic` selects a convolutional pair with random weights and 80 features per frame;
 * otherwise there is one feature per frame and the result can be worked out by hand. Both halves
 * must be written with the same setting, because the feature width has to match.
 */
#include "tests/support/CampPlusTestModels.hpp"

#include <cmath>
#include <vector>

#include "tests/support/ModelWriter.hpp"
#include "tests/support/PackageWriter.hpp"
#include "tests/support/RandomValues.hpp"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// The value count is the product of the dimensions, so each must be known: {80, 1, 400} takes
// 32000 values.
MilValue randomConst(ModelWriter& w, const std::string& name, std::vector<std::int64_t> shape, unsigned seed, float scale) {
    std::size_t count = 1;
    for (auto d : shape) count *= static_cast<std::size_t>(d);
    return w.constant(name, "fp32", std::move(shape), randomValues(count, seed, scale));
}

}  // namespace

fs::path CampPlusModelSpec::writePreprocessor(const fs::path& path) const {
    ModelWriter w;
    auto waveform = w.input("waveform", "fp32", {1, -1});
    w.rangeDims("waveform", {{1, 1}, {1, -1}});
    // conv needs a channel axis, so {1, N} becomes {1, 1, N}.
    auto x = w.op("expand_dims", {{"x", waveform}, {"axes", w.ints({1})}}, "fp32", {1, 1, -1});
    if (realistic) {
        // Windows of 400 samples advance by 160 without padding, so 16000 samples give 98 frames
        // and fewer than 400 give none.
        auto spectrum = w.op("conv", {{"x", x}, {"weight", randomConst(w, "fe", {80, 1, 400}, 7, 0.05f)},
                                      {"strides", w.ints({160})}, {"pad_type", w.string("valid")}},
                             "fp32", {1, 80, -1});
        auto power = w.op("mul", {{"x", spectrum}, {"y", spectrum}}, "fp32", {1, 80, -1});
        // Adding 1 keeps the logarithm's argument at 1 or more, so silence gives 0 and not minus
        // infinity.
        auto logPower = w.op("log", {{"x", w.op("add", {{"x", power}, {"y", w.scalar(1.0f)}}, "fp32", {1, 80, -1})}},
                             "fp32", {1, 80, -1});
        // Frames move ahead of features, the layout that writeModel's "feats" input takes.
        w.output(w.op("transpose", {{"x", logPower}, {"perm", w.ints({0, 2, 1})}}, "fp32", {1, -1, 80}, featuresName));
        return w.write(path);
    }
    // Window and stride are both 160, so each frame is the plain mean of its own 160 samples. 1700
    // samples give 10 frames and the last 100 are ignored; a constant 0.5 comes out as about 0.5.
    auto k = w.constant("frame_kernel", "fp32", {1, 1, 160}, std::vector<float>(160, 1.0f / 160));
    auto frames = w.op("conv", {{"x", x}, {"weight", k}, {"strides", w.ints({160})}, {"pad_type", w.string("valid")}},
                       "fp32", {1, 1, -1});
    w.output(w.op("transpose", {{"x", frames}, {"perm", w.ints({0, 2, 1})}}, "fp32", {1, -1, 1}, featuresName));
    return w.write(path);
}

fs::path CampPlusModelSpec::writeModel(const fs::path& path) const {
    ModelWriter w;
    if (realistic) {
        auto feats = w.input("feats", "fp32", {1, -1, 80});
        w.rangeDims("feats", {{1, 1}, {8, -1}, {80, 80}});
        auto x = w.op("transpose", {{"x", feats}, {"perm", w.ints({0, 2, 1})}}, "fp32", {1, 80, -1});
        unsigned seed = 20;
        // Adds a convolution and a relu. "same" padding keeps the frame count whatever the
        // dilation. The weight scale falls as the number of summed inputs grows, so that
        // activations stay moderate: 80 channels and kernel 5 give sqrt(3 / 400), about 0.087.
        auto conv = [&](const MilValue& in, std::int64_t cin, std::int64_t cout, int kernel, int dilation) {
            auto y = w.op("conv", {{"x", in},
                                   {"weight", randomConst(w, "w" + std::to_string(seed), {cout, cin, kernel}, seed,
                                                          std::sqrt(3.0f / static_cast<float>(cin * kernel)))},
                                   {"dilations", w.ints({dilation})}, {"pad_type", w.string("same")}},
                          "fp32", {1, cout, -1});
            // The seed is also part of the weight's name, so advancing it gives the next layer
            // both its own values and a unique name.
            ++seed;
            return w.op("relu", {{"x", y}}, "fp32", {1, cout, -1});
        };
        x = conv(x, 80, 512, 5, 1);
        x = conv(x, 512, 512, 3, 2);
        x = conv(x, 512, 512, 3, 3);
        x = conv(x, 512, 512, 3, 4);
        x = conv(x, 512, 1536, 1, 1);
        // Mean and standard deviation over time remove the frame axis, so recordings of any
        // accepted length end in the same 2 x 1536 = 3072 values.
        auto mean = w.op("reduce_mean", {{"x", x}, {"axes", w.ints({2})}, {"keep_dims", w.boolean(true)}}, "fp32", {1, 1536, 1});
        auto centred = w.op("sub", {{"x", x}, {"y", mean}}, "fp32", {1, 1536, -1});
        auto var = w.op("reduce_mean", {{"x", w.op("mul", {{"x", centred}, {"y", centred}}, "fp32", {1, 1536, -1})},
                                        {"axes", w.ints({2})}, {"keep_dims", w.boolean(true)}},
                        "fp32", {1, 1536, 1});
        // The small term keeps the square root's argument above 0; a channel that never changes
        // gives about 0.003.
        auto sd = w.op("sqrt", {{"x", w.op("add", {{"x", var}, {"y", w.scalar(1e-5f)}}, "fp32", {1, 1536, 1})}}, "fp32",
                       {1, 1536, 1});
        auto stats = w.op("concat", {{"values", std::vector<MilValue>{mean, sd}}, {"axis", w.scalarInt(1)}, {"interleave", w.boolean(false)}},
                          "fp32", {1, 3072, 1});
        auto flat = w.op("reshape", {{"x", stats}, {"shape", w.ints({1, 3072})}}, "fp32", {1, 3072});
        w.output(w.op("linear", {{"x", flat}, {"weight", randomConst(w, "head", {192, 3072}, 99, 0.02f)}}, "fp32", {1, 192},
                      embeddingName));
        return w.write(path);
    }
    auto feats = w.input("feats", "fp32", {1, -1, 1});
    w.rangeDims("feats", {{1, 1}, {1, -1}, {1, 1}});
    // Averages over the frames and drops that axis, leaving {1, 1} for the linear layer.
    auto mean = w.op("reduce_mean", {{"x", feats}, {"axes", w.ints({1})}, {"keep_dims", w.boolean(false)}}, "fp32", {1, 1});
    std::vector<float> weight(192, 0.0f), bias(192, 0.0f);
    // Output 0 is the mean feature, output 1 is `reference` whatever the input, and the other 190
    // are 0. Frames of 0.2 and 0.4 give 0.3 at index 0.
    weight[0] = 1.0f;
    bias[1] = reference;
    w.output(w.op("linear", {{"x", mean}, {"weight", w.constant("head_w", "fp32", {192, 1}, weight)},
                             {"bias", w.constant("head_b", "fp32", {192}, bias)}},
                  "fp32", {1, 192}, embeddingName));
    return w.write(path);
}

// Writes the same computation as writeModel's simple branch, but as a model package; `realistic`
// has no effect here.
fs::path CampPlusModelSpec::writeModelPackage(const fs::path& path) const {
    using namespace spec;
    std::vector<float> weight(192, 0.0f), bias(192, 0.0f);
    weight[0] = 1.0f;
    bias[1] = reference;
    const auto feats = tensorType(kFloat32, {1, -1, 1});
    const auto mean = tensorType(kFloat32, {1, 1});
    const auto out = tensorType(kFloat32, {1, 192});
    // Operations refer to each other by name, so the strings passed as inputs must match the
    // constants and results declared before them. The block's output name must also equal the
    // feature name in the description.
    const std::string body = block(
        {
            constOp("axes", tensorType(kInt32, {1}), intsValue({1}, {1})),
            constOp("keep", tensorType(kBool, {}), boolValue(false)),
            constOp("w", tensorType(kFloat32, {192, 1}), floatsValue({192, 1}, weight)),
            constOp("b", tensorType(kFloat32, {192}), floatsValue({192}, bias)),
            op("reduce_mean", {{"x", "feats"}, {"axes", "axes"}, {"keep_dims", "keep"}}, {{"m", mean}}),
            op("linear", {{"x", "m"}, {"weight", "w"}, {"bias", "b"}}, {{embeddingName, out}}),
        },
        {embeddingName});
    ArrayOptions ranges;
    // One range per dimension: only the frame count may vary, and the default shape's 10 frames
    // lie inside it.
    ranges.ranges = {{1, 1}, {1, 1000000}, {1, 1}};
    const std::string desc = description({arrayFeature("feats", kArrayFloat32, {1, 10, 1}, ranges)},
                                         {arrayFeature(embeddingName, kArrayFloat32, {1, 192})});
    return writePackage(path, modelSpec(8, desc, program({{"main", function({{"feats", feats}}, "CoreML7", body)}})));
}

void CampPlusModelSpec::write(const fs::path& folder) const {
    // Creates missing parent folders too and accepts an existing folder, so the models can be
    // written into it again.
    fs::create_directories(folder);
    writePreprocessor(folder / "CamPlusPreprocessor.mlmodelc");
    writeModel(folder / "CamPlusPlus.mlmodelc");
}

}  // namespace testsupport
