/*
 * Writes the four diarization models and the PLDA parameter file in one of two forms. The small
 * form is closed-form arithmetic on frame means: the sign of the audio's offset selects the
 * speaker, and the embedding points along or against one fixed direction. The realistic form
 * builds networks of production-like shape with seeded random weights, so its cost is lifelike but
 * its output carries no meaning. OfflineDiarizerModelSet::write creates the folder, the serve
 * functions copy it into the fake hub, and alternatingSpeakers makes audio that the small form can
 * tell apart.
 */
#include "tests/support/OfflineDiarizerTestModels.hpp"

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>

#include "tests/support/FakeHub.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/RandomValues.hpp"
#include "zuruduve/Repo.hpp"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// Binary mode keeps model bytes unchanged on every platform. A file that cannot be opened yields
// an empty string.
std::string readAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// [n, 1, samples] -> [n, 1, frames] frame means (the tail padded with zeros).
MilValue frameMeans(ModelWriter& w, const MilValue& audio, int samples, int frames, std::int64_t batch) {
    // Rounds the window up so that `frames` windows cover all samples, then pads the end to fit
    // exactly. For 160000 samples and 589 frames the window is 272 and the padding 272 * 589 -
    // 160000 = 208, so the last mean covers 64 real samples and 208 zeros.
    const int kernel = (samples + frames - 1) / frames;
    const int pad = kernel * frames - samples;
    auto k = w.constant("frame_kernel", "fp32", {1, 1, kernel},
                        std::vector<float>(static_cast<std::size_t>(kernel), 1.0f / static_cast<float>(kernel)));
    return w.op("conv",
                {{"x", audio}, {"weight", k}, {"strides", w.ints({kernel})}, {"pad_type", w.string("custom")},
                 {"pad", w.ints({0, pad})}, {"dilations", w.ints({1})}, {"groups", w.scalarInt(1)}},
                "fp32", {batch, 1, frames});
}

// Random-weight layers of the realistic recipe.
struct Layers {
    // Holds a reference, so the writer must outlive this object. The counter restarts with each
    // Layers, so use one per writer or constant names such as "p1" would repeat.
    ModelWriter& w;
    unsigned seed;
    int counter = 0;

    // The running id names the constant and shifts its seed, so layers get different but
    // repeatable weights. Adding or reordering a layer changes the weights of those created after
    // it.
    MilValue weight(std::vector<std::int64_t> shape, float scale) {
        std::size_t count = 1;
        for (auto d : shape) count *= static_cast<std::size_t>(d);
        const int id = ++counter;
        return w.constant("p" + std::to_string(id), "fp32", std::move(shape),
                          randomValues(count, seed + static_cast<unsigned>(id), scale));
    }
    MilValue zeros(std::int64_t n) {
        const int id = ++counter;
        return w.constant("z" + std::to_string(id), "fp32", {n}, std::vector<float>(static_cast<std::size_t>(n), 0.0f));
    }
    // conv over [N, C, *D] with "same"-free explicit padding.
    MilValue conv(const MilValue& x, std::int64_t cin, std::int64_t cout, std::vector<std::int32_t> kernel,
                  std::vector<std::int32_t> strides, std::vector<std::int32_t> pad, std::vector<std::int64_t> outShape) {
        // The weight is [out, in, kernel...], which lets one helper serve 1-D and 2-D
        // convolutions. `pad` needs a begin and an end value for each kernel axis, and the caller
        // must work out outShape, as nothing here derives it.
        std::vector<std::int64_t> shape = {cout, cin};
        std::int64_t fan = cin;
        // The fan-in is the input channels times the kernel size. The weight scale shrinks with
        // its root to hold activations steady through deep stacks: 32 channels with a 3 x 3 kernel
        // give 288 and a scale of about 0.10.
        for (auto k : kernel) shape.push_back(k), fan *= k;
        std::vector<std::int32_t> dil(kernel.size(), 1);
        return w.op("conv",
                    {{"x", x}, {"weight", weight(shape, std::sqrt(3.0f / static_cast<float>(fan)))}, {"bias", zeros(cout)},
                     {"strides", w.ints(strides)}, {"pad_type", w.string("custom")}, {"pad", w.ints(pad)},
                     {"dilations", w.ints(dil)}, {"groups", w.scalarInt(1)}},
                    "fp32", std::move(outShape));
    }
    MilValue relu(const MilValue& x, std::vector<std::int64_t> shape) {
        return w.op("relu", {{"x", x}}, "fp32", std::move(shape));
    }
    // Weights are [out, in] and act on the last axis. The name is for a layer whose result is a
    // model output.
    MilValue linear(const MilValue& x, std::int64_t in, std::int64_t out, std::vector<std::int64_t> shape,
                    const std::string& name = "") {
        return w.op("linear",
                    {{"x", x}, {"weight", weight({out, in}, 1.0f / std::sqrt(static_cast<float>(in)))}, {"bias", zeros(out)}},
                    "fp32", std::move(shape), name);
    }
};

}  // namespace

// Three convolution and pooling stages shorten the audio, bidirectional LSTM layers run over the
// remaining frames, and a linear head scores seven classes per frame. For 160000 samples the
// length goes 15975, 5325, 5321, 1773, 1769, 589. The declared shapes must follow this arithmetic
// exactly, since every later layer is built on them.
void writeRealisticPowersetSegmentation(ModelWriter& w, unsigned seed, int samples, const std::string& output,
                                        int lstmLayers) {
    Layers L{w, seed};
    auto audio = w.input("audio", "fp32", {-1, 1, samples});
    // The batch axis accepts 1 to 32 windows; the sample count is fixed.
    w.rangeDims("audio", {{1, 32}, {1, 1}, {samples, samples}});
    const std::int64_t t1 = (samples - 251) / 10 + 1;  // 15975
    auto x = L.conv(audio, 1, 80, {251}, {10}, {0, 0}, {-1, 80, t1});
    // Valid padding drops an incomplete last window, so the pooled length is the integer quotient
    // t / 3.
    auto pool = [&](const MilValue& v, std::int64_t c, std::int64_t t) {
        return w.op("max_pool", {{"x", v}, {"kernel_sizes", w.ints({3})}, {"strides", w.ints({3})},
                                 {"pad_type", w.string("valid")}},
                    "fp32", {-1, c, t / 3});
    };
    x = L.relu(pool(x, 80, t1), {-1, 80, t1 / 3});
    // An unpadded kernel of width 5 removes 4 positions.
    std::int64_t t = t1 / 3 - 4;
    x = L.relu(pool(L.conv(x, 80, 60, {5}, {1}, {0, 0}, {-1, 60, t}), 60, t), {-1, 60, t / 3});
    t = t / 3 - 4;
    x = L.relu(pool(L.conv(x, 60, 60, {5}, {1}, {0, 0}, {-1, 60, t}), 60, t), {-1, 60, t / 3});
    const std::int64_t frames = t / 3;  // 589
    // The lstm operation wants time first, then batch, then features; the result is turned back to
    // batch first after the last layer.
    x = w.op("transpose", {{"x", x}, {"perm", w.ints({2, 0, 1})}}, "fp32", {frames, -1, 60});
    std::int64_t in = 60;
    const std::int64_t H = 128;
    for (int layer = 0; layer < lstmLayers; ++layer) {
        // Zero initial states of the batch's size.
        auto first = w.op("slice_by_index", {{"x", x}, {"begin", w.ints({0, 0, 0})}, {"end", w.ints({1, 0, 0})},
                                             {"end_mask", w.bools({false, true, true})}},
                          "fp32", {1, -1, in});
        auto step0 = w.op("squeeze", {{"x", first}, {"axes", w.ints({0})}}, "fp32", {-1, in});
        // The batch size is known only at run time, so the zero state is derived from the input:
        // one time step is projected to the state width and multiplied by 0. The width 2 * H holds
        // the forward and the backward state side by side.
        auto init = w.op("mul", {{"x", L.linear(step0, in, 2 * H, {-1, 2 * H})}, {"y", w.scalar(0.0f)}}, "fp32",
                         {-1, 2 * H});
        const float s = 1.0f / std::sqrt(static_cast<float>(H));
        // Each weight has 4 * H rows, one block of H for each of the three gates and the cell
        // candidate. The three results are the full sequence, the last hidden state and the last
        // cell state.
        auto outs = w.opN("lstm",
                          {{"x", x},
                           {"initial_h", init},
                           {"initial_c", init},
                           {"weight_ih", L.weight({4 * H, in}, s)},
                           {"weight_hh", L.weight({4 * H, H}, s)},
                           {"bias", L.weight({4 * H}, 0.1f)},
                           {"weight_ih_back", L.weight({4 * H, in}, s)},
                           {"weight_hh_back", L.weight({4 * H, H}, s)},
                           {"bias_back", L.weight({4 * H}, 0.1f)},
                           {"direction", w.string("bidirectional")},
                           {"output_sequence", w.boolean(true)},
                           {"recurrent_activation", w.string("sigmoid")},
                           {"cell_activation", w.string("tanh")},
                           {"activation", w.string("tanh")}},
                          {{"fp32", {frames, -1, 2 * H}}, {"fp32", {-1, 2 * H}}, {"fp32", {-1, 2 * H}}});
        // Just the sequence feeds the next layer. Its two directions are joined, so layers after
        // the first read 256 features instead of 60.
        x = outs[0];
        in = 2 * H;
    }
    x = w.op("transpose", {{"x", x}, {"perm", w.ints({1, 0, 2})}}, "fp32", {-1, frames, 2 * H});
    x = L.relu(L.linear(x, 2 * H, 128, {-1, frames, 128}), {-1, frames, 128});
    x = L.relu(L.linear(x, 128, 128, {-1, frames, 128}), {-1, frames, 128});
    // A head that favours the single-speaker classes, so that every window
    // has speakers to embed, as speech does.
    w.output(w.op("linear", {{"x", x}, {"weight", L.weight({7, 128}, 0.3f)},
                             {"bias", w.constant("head_b", "fp32", {7}, {-1.0f, 0.6f, 0.5f, 0.4f, -0.5f, -0.5f, -0.5f})}},
                  "fp32", {-1, frames, 7}, output));
}

namespace {

// Imitates a log-mel front end with random filters: windows of 400 samples every 160, squared,
// mixed into 80 bands and put through a logarithm.
void writeRealisticFbank(ModelWriter& w, unsigned seed, int samples) {
    Layers L{w, seed};
    auto audio = w.input("audio", "fp32", {1, 1, samples});
    const std::int64_t frames = (samples - 400) / 160 + 1;  // 998
    auto spectrum = L.conv(audio, 1, 256, {400}, {160}, {0, 0}, {1, 256, frames});
    auto power = w.op("mul", {{"x", spectrum}, {"y", spectrum}}, "fp32", {1, 256, frames});
    std::vector<float> mel = randomValues(80 * 256, seed + 7, 1.0f / 16);
    // Non-negative weights on squared values keep every band at or above zero, so the logarithm
    // below has a valid argument. The added 1e-6 bounds it at about -13.8 for silence.
    for (float& v : mel) v = std::abs(v);
    // A kernel of width 1 mixes the 256 channels within each frame, which is a matrix product per
    // frame.
    auto bands = w.op("conv", {{"x", power}, {"weight", w.constant("mel", "fp32", {80, 256, 1}, mel)},
                               {"pad_type", w.string("valid")}},
                      "fp32", {1, 80, frames});
    auto logMel = w.op("log", {{"x", w.op("add", {{"x", bands}, {"y", w.scalar(1e-6f)}}, "fp32", {1, 80, frames})}},
                       "fp32", {1, 80, frames});
    // The output is [1, frames, 80], while the small form gives [1, 1, frames]. Each form's
    // embedding model expects its own layout, so the two cannot be mixed.
    w.output(w.op("transpose", {{"x", logMel}, {"perm", w.ints({0, 2, 1})}}, "fp32", {1, frames, 80}, "fbank_features"));
}

}  // namespace

// A ResNet-34 style stack followed by weighted statistics pooling: the mean and deviation of each
// channel over the frames chosen by `weights`, projected to 256 values. The result is returned,
// not declared as an output, so the caller must pass it to w.output. `features` must have the
// frame count computed from `samples`.
MilValue writeRealisticEmbeddingTrunk(ModelWriter& w, unsigned seed, int samples, int weightFrames,
                                      const MilValue& features, const MilValue& weights, std::int64_t B,
                                      const std::string& outputName) {
    Layers L{w, seed};
    const std::int64_t T = (samples - 400) / 160 + 1;  // 998
    auto x = w.op("transpose", {{"x", features}, {"perm", w.ints({0, 2, 1})}}, "fp32", {B, 80, T});
    x = w.op("expand_dims", {{"x", x}, {"axes", w.ints({1})}}, "fp32", {B, 1, 80, T});
    std::int64_t c = 32, f = 80, t = T;
    x = L.relu(L.conv(x, 1, c, {3, 3}, {1, 1}, {1, 1, 1, 1}, {B, c, f, t}), {B, c, f, t});
    const int blocks[4] = {3, 4, 6, 3};
    for (int stage = 0; stage < 4; ++stage) {
        for (int b = 0; b < blocks[stage]; ++b) {
            // The first block of each stage but the first halves both axes and doubles the
            // channels. For 160000 samples, 32 x 80 x 998 becomes 64 x 40 x 499, 128 x 20 x 250
            // and finally 256 x 10 x 125.
            const bool down = stage > 0 && b == 0;
            const std::int64_t cin = c, cout = down ? 2 * c : c;
            const std::int32_t s = down ? 2 : 1;
            const std::int64_t fo = (f + 2 - 3) / s + 1, to = (t + 2 - 3) / s + 1;
            auto y = L.relu(L.conv(x, cin, cout, {3, 3}, {s, s}, {1, 1, 1, 1}, {B, cout, fo, to}), {B, cout, fo, to});
            y = L.conv(y, cout, cout, {3, 3}, {1, 1}, {1, 1, 1, 1}, {B, cout, fo, to});
            // The sum needs equal shapes, so a block that changes them projects its input with a
            // strided 1 x 1 convolution; other blocks add the input as it is.
            auto shortcut = down ? L.conv(x, cin, cout, {1, 1}, {s, s}, {0, 0, 0, 0}, {B, cout, fo, to}) : x;
            x = L.relu(w.op("add", {{"x", y}, {"y", shortcut}}, "fp32", {B, cout, fo, to}), {B, cout, fo, to});
            // Updated after the block is built, because the shapes above still need the incoming
            // sizes.
            c = cout, f = fo, t = to;
        }
    }
    // [1, 256, 10, 125] -> [1, 2560, 125]; the weights resampled to 125 frames.
    const std::int64_t channels = c * f;
    x = w.op("reshape", {{"x", x}, {"shape", w.ints({static_cast<std::int32_t>(B), static_cast<std::int32_t>(channels), static_cast<std::int32_t>(t)})}},
             "fp32", {B, channels, t});
    // A [weightFrames, t] matrix with a single 1 in each column, so the product picks one weight
    // per output frame. From 589 to 125 frames, columns 0, 1, 2, 3 take source frames 0, 4, 9, 14;
    // weights in between have no effect.
    std::vector<float> resample(static_cast<std::size_t>(weightFrames * t), 0.0f);
    for (std::int64_t j = 0; j < t; ++j) {
        const auto i = std::min<std::int64_t>(weightFrames - 1, (j * weightFrames) / t);
        resample[static_cast<std::size_t>(i * t + j)] = 1.0f;
    }
    auto wr = w.op("matmul", {{"x", weights}, {"y", w.constant("resample", "fp32", {weightFrames, t}, resample)}}, "fp32",
                   {B, t});
    auto wt = w.op("expand_dims", {{"x", wr}, {"axes", w.ints({1})}}, "fp32", {B, 1, t});
    // The small term keeps the divisions below defined when all weights are zero; mean and
    // variance are then 0.
    auto mass = w.op("add", {{"x", w.op("reduce_sum", {{"x", wt}, {"axes", w.ints({2})}, {"keep_dims", w.boolean(true)}},
                                        "fp32", {B, 1, 1})},
                             {"y", w.scalar(1e-6f)}},
                     "fp32", {B, 1, 1});
    auto weighted = w.op("mul", {{"x", x}, {"y", wt}}, "fp32", {B, channels, t});
    auto mean = w.op("real_div", {{"x", w.op("reduce_sum", {{"x", weighted}, {"axes", w.ints({2})}, {"keep_dims", w.boolean(true)}},
                                             "fp32", {B, channels, 1})},
                                  {"y", mass}},
                     "fp32", {B, channels, 1});
    // The deviation is taken from the weighted mean and weighted again, so frames with weight 0
    // affect neither statistic.
    auto centred = w.op("sub", {{"x", x}, {"y", mean}}, "fp32", {B, channels, t});
    auto sq = w.op("mul", {{"x", w.op("mul", {{"x", centred}, {"y", centred}}, "fp32", {B, channels, t})}, {"y", wt}},
                   "fp32", {B, channels, t});
    auto var = w.op("real_div", {{"x", w.op("reduce_sum", {{"x", sq}, {"axes", w.ints({2})}, {"keep_dims", w.boolean(true)}},
                                            "fp32", {B, channels, 1})},
                                 {"y", mass}},
                    "fp32", {B, channels, 1});
    // The floor under the root gives a constant channel a deviation of about 0.003 rather than 0.
    auto sd = w.op("sqrt", {{"x", w.op("add", {{"x", var}, {"y", w.scalar(1e-5f)}}, "fp32", {B, channels, 1})}}, "fp32",
                   {B, channels, 1});
    // Mean and deviation are stacked along the channel axis, which doubles the width: 2560
    // channels become 5120 inputs to the last layer.
    auto stats = w.op("concat", {{"values", std::vector<MilValue>{mean, sd}}, {"axis", w.scalarInt(1)}, {"interleave", w.boolean(false)}},
                      "fp32", {B, 2 * channels, 1});
    auto flat = w.op("reshape", {{"x", stats}, {"shape", w.ints({static_cast<std::int32_t>(B), static_cast<std::int32_t>(2 * channels)})}}, "fp32",
                     {B, 2 * channels});
    return L.linear(flat, 2 * channels, 256, {B, 256}, outputName);
}

namespace {

void writeRealisticEmbedding(ModelWriter& w, unsigned seed, int samples, int weightFrames) {
    // Must match the frame count in writeRealisticFbank, whose output is this model's input.
    const std::int64_t T = (samples - 400) / 160 + 1;
    auto features = w.input("fbank_features", "fp32", {1, T, 80});
    auto weights = w.input("weights", "fp32", {1, weightFrames});
    w.output(writeRealisticEmbeddingTrunk(w, seed, samples, weightFrames, features, weights, 1, "embedding"));
}

}  // namespace

OfflineDiarizerModelSet OfflineDiarizerModelSet::realisticSize() {
    OfflineDiarizerModelSet set;
    set.realistic = true;
    set.rhoScale = 1.0f;
    // A falling sequence: 10, 5, 3.33 and so on.
    for (std::size_t i = 0; i < set.psi.size(); ++i) set.psi[i] = 10.0f / static_cast<float>(i + 1);
    return set;
}

// The same seed and width give the same vector, so a test can recompute the direction that the
// small embedding model uses. The norm is summed in double to limit rounding error.
std::vector<float> unitDirection(unsigned seed, std::size_t width) {
    auto v = randomValues(width, seed, 1.0f);
    double n = 0;
    for (float x : v) n += static_cast<double>(x) * x;
    for (float& x : v) x = static_cast<float>(x / std::sqrt(n));
    return v;
}

std::vector<float> OfflineDiarizerModelSet::direction() const { return unitDirection(seed); }

// In the small form a frame with mean m scores 100 * speechThreshold for class 0, 100 m for class
// 1, -100 m for class 2 and -30 for the rest. With a threshold of 0.05, a mean of 0.2 gives 5, 20
// and -20, so class 1 wins; -0.2 selects class 2, and means within the threshold fall to class 0.
fs::path OfflineDiarizerModelSet::writeSegmentation(const fs::path& path) const {
    ModelWriter w;
    if (realistic) {
        writeRealisticPowersetSegmentation(w, seed, samples, segmentationOutput, 4);
        return w.write(path);
    }
    auto audio = w.input("audio", "fp32", {-1, 1, samples});
    w.rangeDims("audio", {{1, 32}, {1, 1}, {samples, samples}});
    auto means = frameMeans(w, audio, samples, frames, -1);
    // The linear layer acts on the last axis, so the single channel is moved there and each frame
    // is scored by itself.
    auto t = w.op("transpose", {{"x", means}, {"perm", w.ints({0, 2, 1})}}, "fp32", {-1, frames, 1});
    const float k = 100.0f;
    auto weight = w.constant("class_w", "fp32", {7, 1}, {0, k, -k, 0, 0, 0, 0});
    auto bias = w.constant("class_b", "fp32", {7}, {k * speechThreshold, 0, 0, -30, -30, -30, -30});
    w.output(w.op("linear", {{"x", t}, {"weight", weight}, {"bias", bias}}, "fp32", {-1, frames, 7},
                  segmentationOutput));
    return w.write(path);
}

fs::path OfflineDiarizerModelSet::writeFbank(const fs::path& path) const {
    ModelWriter w;
    if (realistic) {
        // The offsets of 100, 200 and 300 keep the models of one set from drawing their random
        // weights from the same seeds.
        writeRealisticFbank(w, seed + 100, samples);
        return w.write(path);
    }
    auto audio = w.input("audio", "fp32", {1, 1, samples});
    auto means = frameMeans(w, audio, samples, frames, 1);
    // The features are the frame means themselves; the identity step gives them the output name.
    w.output(w.op("identity", {{"x", means}}, "fp32", {1, 1, frames}, "fbank_features"));
    return w.write(path);
}

// The small form averages the frame means under the weights and scales the fixed direction by the
// result. Means 0.2, 0.2, -0.2 with weights 1, 1, 0 give 0.2 times the direction, and a speaker
// with negative offset gets the opposite vector. All-zero weights give a zero embedding, thanks to
// the small term in the denominator.
fs::path OfflineDiarizerModelSet::writeEmbedding(const fs::path& path) const {
    ModelWriter w;
    if (realistic) {
        writeRealisticEmbedding(w, seed + 200, samples, frames);
        return w.write(path);
    }
    auto features = w.input("fbank_features", "fp32", {1, 1, frames});
    auto weights = w.input("weights", "fp32", {1, frames});
    auto flat = w.op("reshape", {{"x", features}, {"shape", w.ints({1, frames})}}, "fp32", {1, frames});
    auto product = w.op("mul", {{"x", flat}, {"y", weights}}, "fp32", {1, frames});
    auto numerator = w.op("reduce_sum", {{"x", product}, {"axes", w.ints({1})}, {"keep_dims", w.boolean(true)}},
                          "fp32", {1, 1});
    auto mass = w.op("reduce_sum", {{"x", weights}, {"axes", w.ints({1})}, {"keep_dims", w.boolean(true)}}, "fp32",
                     {1, 1});
    auto denominator = w.op("add", {{"x", mass}, {"y", w.scalar(1e-6f)}}, "fp32", {1, 1});
    auto mean = w.op("real_div", {{"x", numerator}, {"y", denominator}}, "fp32", {1, 1});
    auto dir = w.constant("direction", "fp32", {1, 256}, direction());
    w.output(w.op("mul", {{"x", mean}, {"y", dir}}, "fp32", {1, 256}, "embedding"));
    return w.write(path);
}

fs::path OfflineDiarizerModelSet::writePldaRho(const fs::path& path) const {
    ModelWriter w;
    auto e = w.input("embedding", "fp32", {-1, 256});
    w.rangeDims("embedding", {{1, 32}, {256, 256}});
    std::vector<float> m(128 * 256, 0.0f);
    if (realistic)
        m = randomValues(m.size(), seed + 300, 1.0f / 16);
    else
        for (int i = 0; i < 128; ++i) m[static_cast<std::size_t>(i * 256 + i)] = rhoScale;
    auto weight = w.constant("rho_w", "fp32", {128, 256}, m);
    auto bias = w.constant("rho_b", "fp32", {128}, std::vector<float>(128, 0.0f));
    w.output(w.op("linear", {{"x", e}, {"weight", weight}, {"bias", bias}}, "fp32", {-1, 128}, "rho"));
    return w.write(path);
}

// The first three models must come from the same form, since their frame counts and feature
// layouts depend on each other. Missing parent folders are created.
void OfflineDiarizerModelSet::write(const fs::path& folder) const {
    fs::create_directories(folder);
    writeSegmentation(folder / "Segmentation.mlmodelc");
    writeFbank(folder / "FBank.mlmodelc");
    writeEmbedding(folder / "Embedding.mlmodelc");
    writePldaRho(folder / "PldaRho.mlmodelc");
    std::ofstream(folder / "plda-parameters.json", std::ios::binary) << pldaParametersJson(psi);
}

// Three bytes become four letters of six bits each, and a shorter tail is filled with "=" to a
// multiple of four: "Hi" gives "SGk=" and "H" gives "SA==". Empty input gives an empty string.
std::string base64(const std::string& bytes) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        // Without the casts, a byte above 127 could be negative as char and its sign bits would
        // overwrite the neighbouring bytes.
        const auto v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
        for (int s = 18; s >= 0; s -= 6) out += alphabet[(v >> s) & 63];
    }
    if (i + 1 == bytes.size()) {
        const auto v = static_cast<unsigned char>(bytes[i]) << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += "==";
    } else if (i + 2 == bytes.size()) {
        const auto v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += '=';
    }
    return out;
}

// The base64 alphabet contains no character that JSON must escape, so the text can be inserted
// directly.
std::string pldaParametersJson(const std::vector<float>& psi) {
    return "{\"tensors\": {\"psi\": {\"shape\": [" + std::to_string(psi.size()) +
           "], \"data_base64\": \"" + base64(fp32Bytes(psi)) + "\"}}}";
}

void serveDiarizerFolder(FakeHub& hub, const fs::path& folder) {
    FakeHub::FileOptions options;
    options.revision = zuruduve::Repo(zuruduve::Repo::diarizer).revision();
    // A compiled model is a folder, so the walk is recursive and adds its files one by one. Hub
    // paths are relative to the folder and use forward slashes on every platform.
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        hub.addFile(kDiarizerRepo, fs::relative(entry.path(), folder).generic_string(), readAll(entry.path()), options);
    }
}

// Everything found under `scratch` is served, including files left there earlier, so pass an empty
// or new folder.
void serveOfflineDiarizerModels(FakeHub& hub, const OfflineDiarizerModelSet& set, const fs::path& scratch) {
    set.write(scratch);
    serveDiarizerFolder(hub, scratch);
}

// Each turn is noise around a constant offset whose sign flips at the next turn, at 16000 samples
// per second: turns of 2.0 and 1.5 seconds give 32000 samples around +offset, then 24000 around
// -offset. Averaging over a frame mostly cancels the noise, so the offset must exceed
// speechThreshold for the small segmentation model to report speech. `noise` must not be negative.
std::vector<float> alternatingSpeakers(const std::vector<double>& turns, float offset, float noise, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> u(-noise, noise);
    std::vector<float> out;
    float sign = 1.0f;
    for (double seconds : turns) {
        const auto n = static_cast<std::size_t>(std::llround(seconds * 16000.0));
        for (std::size_t i = 0; i < n; ++i) out.push_back(sign * offset + u(rng));
        // Flips even after a turn of zero length, so a 0 in `turns` makes the same speaker
        // continue.
        sign = -sign;
    }
    return out;
}

}  // namespace testsupport
