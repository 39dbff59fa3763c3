/*
 * Builds small Core ML models in the LS-EEND input and output layout, so that streaming code can
 * run against them. A spec's write() picks one of two recipes by its `layers` value: a linear head
 * whose probabilities can be worked out by hand, or a random-weight attention network of real
 * width. Both start from the same declared inputs and end by declaring "probs" and the six updated
 * states, which the caller feeds back in on the next step. Shapes are computed here from the
 * metadata and passed with each op, so a changed op needs its declared shape changed too.
 */
#include "tests/support/LSEENDModels.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "tests/support/FakeHub.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/RandomValues.hpp"

namespace testsupport {
namespace {

using zuruduve::LSEENDMetadata;
using Shape = std::vector<std::int64_t>;

// Sizes are int64 here but go into the shape, begin and end lists as 32-bit integers. The cast
// does not check the range.
std::int32_t i32(std::int64_t v) { return static_cast<std::int32_t>(v); }

// The product of the dimensions: 48 for [3, 16], 1 for an empty shape, 0 when a dimension is 0.
std::size_t countOf(const Shape& s) {
    std::size_t n = 1;
    for (auto d : s) n *= static_cast<std::size_t>(d);
    return n;
}

// The encoder states have 1 in their second axis, while decKv has one row per decoder speaker. For
// the tiny metadata encConv is [1, 1, 3, 8] and cnn is [1, 8, 4], the 4 being twice the
// convolution delay of 2.
struct StateShapes {
    Shape encKv, encScale, encConv, cnn, decKv, decScale;
    explicit StateShapes(const LSEENDMetadata& m)
        : encKv{m.encNLayers(), 1, m.nHeads(), m.headDim(), m.headDim()},
          encScale{m.encNLayers(), 1},
          encConv{m.encNLayers(), 1, m.convKernelSize(), m.nUnits()},
          cnn{1, m.nUnits(), 2 * m.convDelay()},
          decKv{m.decNLayers(), m.maxNspks(), m.nHeads(), m.headDim(), m.headDim()},
          decScale{m.decNLayers(), 1} {}
};

struct Inputs {
    MilValue features, mask, encKv, encScale, encConv, cnn, decKv, decScale;
};

// Both recipes take their inputs from here, so their names and shapes cannot drift apart.
Inputs declareInputs(ModelWriter& w, const LSEENDMetadata& m) {
    const StateShapes s(m);
    Inputs in;
    in.features = w.input("features", "fp32", {1, m.melFrames(), m.nMels()});
    in.mask = w.input("valid_mask", "fp32", {m.chunkSize()});
    in.encKv = w.input("enc_kv", "fp32", s.encKv);
    in.encScale = w.input("enc_scale", "fp32", s.encScale);
    in.encConv = w.input("enc_conv_cache", "fp32", s.encConv);
    in.cnn = w.input("cnn_window", "fp32", s.cnn);
    in.decKv = w.input("dec_kv", "fp32", s.decKv);
    in.decScale = w.input("dec_scale", "fp32", s.decScale);
    return in;
}

// Declares `value` the output `name`, as Float16 when asked.
void declareOutput(ModelWriter& w, const MilValue& value, const std::string& name, bool float16) {
    if (!float16) {
        // The identity gives an already computed value its public output name, so callers can
        // build it unnamed.
        w.output(w.op("identity", {{"x", value}}, "fp32", value.shape, name));
        return;
    }
    // The arithmetic stays in fp32 and just the finished value is narrowed, so both output types
    // come from the same graph.
    w.output(w.op("cast", {{"x", value}, {"dtype", w.string("fp16")}}, "fp16", value.shape, name));
}

// new = 0.5 x state + shift ([1], broadcast).
void halfPlus(ModelWriter& w, const MilValue& state, const MilValue& shift, const std::string& name,
              bool float16 = false) {
    // From a zero state and a constant shift of 1 the results run 1, 1.5, 1.75 and on towards 2,
    // so successive steps can be told apart.
    auto half = w.op("mul", {{"x", state}, {"y", w.scalar(0.5f)}}, "fp32", state.shape);
    declareOutput(w, w.op("add", {{"x", half}, {"y", shift}}, "fp32", state.shape), name, float16);
}

MilValue featureMean(ModelWriter& w, const Inputs& in, const LSEENDMetadata& m) {
    auto mean = w.op("reduce_mean", {{"x", in.features}, {"axes", w.ints({0, 1, 2})}, {"keep_dims", w.boolean(true)}},
                     "fp32", {1, 1, 1});
    (void)m;
    // Rank 1 lets the one value broadcast against states of rank 2 to 5.
    return w.op("reshape", {{"x", mean}, {"shape", w.ints({1})}}, "fp32", {1});
}

void writeTiny(ModelWriter& w, const LSEENDModelWriter& spec) {
    const LSEENDMetadata& m = spec.metadata;
    const Inputs in = declareInputs(w, m);
    const std::int64_t chunk = m.chunkSize(), sub = m.subsampling(), bands = m.nMels(), slots = m.maxSpeakers();
    // Skips the left context and keeps chunk x subsampling frames. With the tiny metadata that is
    // frames 3 to 10, the end index 11 being exclusive.
    auto core = w.op("slice_by_index",
                     {{"x", in.features}, {"begin", w.ints({0, i32(m.contextSize()), 0})},
                      {"end", w.ints({1, i32(m.contextSize() + chunk * sub), i32(bands)})}},
                     "fp32", {1, chunk * sub, bands});
    // Joins each run of `subsampling` frames into one row: [1, 8, 8] becomes [1, 4, 16], where row
    // f holds core frames 2f and 2f + 1.
    auto rows = w.op("reshape", {{"x", core}, {"shape", w.ints({1, i32(chunk), i32(sub * bands)})}}, "fp32",
                     {1, chunk, sub * bands});
    std::vector<float> weights =
        randomValues(static_cast<std::size_t>(slots * sub * bands), spec.seed, spec.weightScale);
    // Spreading energyWeight evenly over the row turns the dot product into a mean: with 16 inputs
    // and weight 1, each gets 0.0625 on top of its random part.
    for (auto& v : weights) v += spec.energyWeight / static_cast<float>(sub * bands);
    auto weight = w.constant("head_w", "fp32", {slots, sub * bands}, weights);
    std::vector<float> bias = spec.biases;
    // Slots without a bias get 0 and surplus biases are dropped, so the length matches the head's
    // output width.
    bias.resize(static_cast<std::size_t>(slots), 0.0f);
    auto logits = w.op("linear", {{"x", rows}, {"weight", weight}, {"bias", w.floats(bias)}}, "fp32", {1, chunk, slots});
    // Keeps both axes at size 1, so the one mean broadcasts over all frames and slots.
    auto summary = w.op("reduce_mean", {{"x", in.encScale}, {"axes", w.ints({0, 1})}, {"keep_dims", w.boolean(true)}},
                        "fp32", {1, 1});
    auto scaled = w.op("mul", {{"x", summary}, {"y", w.scalar(spec.stateWeight)}}, "fp32", {1, 1});
    // The state is added before the sigmoid, so it moves every logit by the same amount. With
    // stateWeight 1 and a mean of 0.5, a logit of 3 becomes 3.5.
    auto z = w.op("add", {{"x", logits}, {"y", scaled}}, "fp32", {1, chunk, slots});
    const bool f16 = spec.float16Outputs;
    declareOutput(w, w.op("sigmoid", {{"x", z}}, "fp32", {1, chunk, slots}), "probs", f16);

    const MilValue shift = featureMean(w, in, m);
    halfPlus(w, in.encKv, shift, "enc_kv_new", f16);
    halfPlus(w, in.encScale, shift, "enc_scale_new", f16);
    halfPlus(w, in.encConv, shift, "enc_conv_cache_new", f16);
    halfPlus(w, in.cnn, shift, "cnn_window_new", f16);
    halfPlus(w, in.decKv, shift, "dec_kv_new", f16);
    halfPlus(w, in.decScale, shift, "dec_scale_new", f16);
}

// The benchmark recipe: real widths, random weights.
struct Layers {
    ModelWriter& w;
    unsigned seed;
    // Shared by weights and norms, so constant names stay unique. The id is also added to the
    // seed, so inserting a layer or a norm changes the random values of every weight created after
    // it.
    int counter = 0;

    MilValue weight(Shape shape, float scale) {
        const int id = ++counter;
        return w.constant("w" + std::to_string(id), "fp32", shape,
                          randomValues(countOf(shape), seed + static_cast<unsigned>(id), scale));
    }
    // Maps the last axis from `in` to `out`, leaving the others alone. `in` must equal that axis
    // of x. The scale falls with the root of the input width, 0.0625 for 256, so that sums over
    // wide rows do not grow with the width. The braced list is evaluated left to right, so the
    // matrix takes its id before the bias.
    MilValue linear(const MilValue& x, std::int64_t in, std::int64_t out) {
        Shape shape = x.shape;
        shape.back() = out;
        const float s = 1.0f / std::sqrt(static_cast<float>(in));
        return w.op("linear", {{"x", x}, {"weight", weight({out, in}, s)}, {"bias", weight({out}, 0.01f)}}, "fp32",
                    shape);
    }
    // Gamma 1 and beta 0 leave plain normalisation over the last axis. The two constants use up
    // two ids.
    MilValue norm(const MilValue& x) {
        const std::int64_t d = x.shape.back();
        const auto n = static_cast<std::size_t>(d);
        auto gamma = w.constant("g" + std::to_string(++counter), "fp32", {d}, std::vector<float>(n, 1.0f));
        auto beta = w.constant("b" + std::to_string(++counter), "fp32", {d}, std::vector<float>(n, 0.0f));
        return w.op("layer_norm",
                    {{"x", x}, {"axes", w.ints({-1})}, {"gamma", gamma}, {"beta", beta}, {"epsilon", w.scalar(1e-5f)}},
                    "fp32", x.shape);
    }
    // The result is declared with the shape of `a`, so `b` must have that shape or broadcast to
    // it.
    MilValue add(const MilValue& a, const MilValue& b) { return w.op("add", {{"x", a}, {"y", b}}, "fp32", a.shape); }
    // One layer over [1, rows, d]: self-attention and a feed-forward block;
    // returns the output and the layer's key-value outer product [1, heads, hd, hd].
    std::pair<MilValue, MilValue> layer(const MilValue& x, std::int64_t heads) {
        // `d` must be a multiple of `heads`, or the reshapes below no longer match in element
        // count. 256 units and 4 heads give 64.
        const std::int64_t rows = x.shape[1], d = x.shape[2], hd = d / heads;
        auto n = norm(x);
        // Splits the last axis into heads and moves them ahead of the rows, so attention runs over
        // the rows of each head separately.
        auto split = [&](const MilValue& v) {
            auto r = w.op("reshape", {{"x", v}, {"shape", w.ints({1, i32(rows), i32(heads), i32(hd)})}}, "fp32",
                          {1, rows, heads, hd});
            return w.op("transpose", {{"x", r}, {"perm", w.ints({0, 2, 1, 3})}}, "fp32", {1, heads, rows, hd});
        };
        // Three separate statements fix the order in which the projections take their ids, and so
        // their weights.
        auto q = split(linear(n, d, d));
        auto k = split(linear(n, d, d));
        auto v = split(linear(n, d, d));
        auto a = w.op("scaled_dot_product_attention", {{"query", q}, {"key", k}, {"value", v}}, "fp32",
                      {1, heads, rows, hd});
        // Transposing k sums the products over the rows, so the result is [hd, hd] per head
        // whatever the number of rows and fits a state of fixed size.
        auto kv = w.op("matmul", {{"x", k}, {"y", v}, {"transpose_x", w.boolean(true)}, {"transpose_y", w.boolean(false)}},
                       "fp32", {1, heads, hd, hd});
        // Heads go back behind the rows before the reshape. Reshaping directly would mix values of
        // different rows.
        auto t = w.op("transpose", {{"x", a}, {"perm", w.ints({0, 2, 1, 3})}}, "fp32", {1, rows, heads, hd});
        auto merged = w.op("reshape", {{"x", t}, {"shape", w.ints({1, i32(rows), i32(d)})}}, "fp32", {1, rows, d});
        auto y = add(x, linear(merged, d, d));
        // The feed-forward block widens to four times the width, 256 to 1024, and the return line
        // brings it back for the residual sum.
        auto h = w.op("silu", {{"x", linear(norm(y), d, 4 * d)}}, "fp32", {1, rows, 4 * d});
        return {add(y, linear(h, 4 * d, d)), kv};
    }
};

// Data runs from the mel windows through the encoder layers, whose pooled output seeds the
// attractor rows for the decoder layers. Frames are then scored against attractors, and the
// key-value products gathered on the way become the new retention states.
void writeLayered(ModelWriter& w, const LSEENDModelWriter& spec) {
    const LSEENDMetadata& m = spec.metadata;
    const Inputs in = declareInputs(w, m);
    Layers L{w, spec.seed};
    const std::int64_t chunk = m.chunkSize(), bands = m.nMels(), units = m.nUnits(), heads = m.nHeads();
    const std::int64_t window = 2 * m.contextSize() + 1, hd = m.headDim(), slots = m.maxSpeakers();
    // Spliced windows of 2 x context + 1 mel frames every `subsampling` frames: a strided convolution.
    auto channels = w.op("transpose", {{"x", in.features}, {"perm", w.ints({0, 2, 1})}}, "fp32",
                         {1, bands, m.melFrames()});
    // With "valid" padding the output length is (melFrames - window) / subsampling + 1, rounded
    // down, which must equal the declared `chunk`. Context 7 gives a window of 15, so one output
    // frame with subsampling 10 needs at least 15 mel frames.
    auto spliced = w.op("conv",
                        {{"x", channels}, {"weight", L.weight({units, bands, window}, 1.0f / std::sqrt(float(bands * window)))},
                         {"strides", w.ints({i32(m.subsampling())})}, {"pad_type", w.string("valid")},
                         {"dilations", w.ints({1})}, {"groups", w.scalarInt(1)}},
                        "fp32", {1, units, chunk});
    MilValue x = w.op("transpose", {{"x", spliced}, {"perm", w.ints({0, 2, 1})}}, "fp32", {1, chunk, units});
    std::vector<MilValue> encKv;
    // The loop count comes from the metadata; the spec's `layers` value just selects this recipe.
    for (std::int64_t l = 0; l < m.encNLayers(); ++l) {
        auto [y, kv] = L.layer(x, heads);
        x = y;
        // Kept in layer order, because the position becomes the layer index of the state.
        encKv.push_back(kv);
    }
    // Decoder: attractor rows from the encoder output, one per decoder speaker.
    auto pooled = w.op("reduce_mean", {{"x", x}, {"axes", w.ints({1})}, {"keep_dims", w.boolean(true)}}, "fp32",
                       {1, 1, units});
    // One vector for the whole chunk is expanded to all attractors at once: 5 decoder speakers of
    // 256 units make 1280 values, reshaped to 5 rows.
    auto attractors = L.linear(pooled, units, m.maxNspks() * units);
    MilValue d = w.op("reshape", {{"x", attractors}, {"shape", w.ints({1, i32(m.maxNspks()), i32(units)})}}, "fp32",
                      {1, m.maxNspks(), units});
    std::vector<MilValue> decKv;
    for (std::int64_t l = 0; l < m.decNLayers(); ++l) {
        auto [y, kv] = L.layer(d, heads);
        d = y;
        decKv.push_back(kv);
    }
    // Frame x attractor scores -> the first maxSpeakers attractors.
    auto scores = w.op("matmul", {{"x", x}, {"y", d}, {"transpose_x", w.boolean(false)}, {"transpose_y", w.boolean(true)}},
                       "fp32", {1, chunk, m.maxNspks()});
    // maxSpeakers must not exceed maxNspks. At the realistic width 5 scores per frame are cut to
    // 4.
    auto kept = w.op("slice_by_index", {{"x", scores}, {"begin", w.ints({0, 0, 0})}, {"end", w.ints({1, i32(chunk), i32(slots)})}},
                     "fp32", {1, chunk, slots});
    w.output(w.op("sigmoid", {{"x", kept}}, "fp32", {1, chunk, slots}, "probs"));

    // Retention states: the decayed old state plus this step's outer products.
    auto stack = [&](const std::vector<MilValue>& kvs, const MilValue& old, std::int64_t rowsPerLayer,
                     const std::string& name) {
        // A single layer needs no concat. At least one layer is expected, since an empty list
        // leaves nothing to join.
        MilValue joined = kvs.size() == 1 ? kvs[0]
                                          : w.op("concat", {{"values", kvs}, {"axis", w.scalarInt(0)}}, "fp32",
                                                 {static_cast<std::int64_t>(kvs.size()), heads, hd, hd});
        // Adds the row axis of size 1 after the layer axis. For the decoder the sum below
        // broadcasts it, so every speaker row of a layer receives the same product.
        auto shaped = w.op("reshape",
                           {{"x", joined}, {"shape", w.ints({i32(kvs.size()), 1, i32(heads), i32(hd), i32(hd)})}},
                           "fp32", {static_cast<std::int64_t>(kvs.size()), 1, heads, hd, hd});
        Shape target = old.shape;
        (void)rowsPerLayer;
        // With a constant product c the state climbs towards 10c, because 0.9 x 10c + c = 10c; it
        // stays bounded over long runs.
        auto decayed = w.op("mul", {{"x", old}, {"y", w.scalar(0.9f)}}, "fp32", target);
        w.output(w.op("add", {{"x", decayed}, {"y", shaped}}, "fp32", target, name));
    };
    stack(encKv, in.encKv, 1, "enc_kv_new");
    stack(decKv, in.decKv, m.maxNspks(), "dec_kv_new");
    // The remaining four states have no counterpart in the simplified layers, so they advance by
    // the tiny recipe's rule.
    const MilValue shift = featureMean(w, in, m);
    halfPlus(w, in.encScale, shift, "enc_scale_new");
    halfPlus(w, in.encConv, shift, "enc_conv_cache_new");
    halfPlus(w, in.cnn, shift, "cnn_window_new");
    halfPlus(w, in.decScale, shift, "dec_scale_new");
}

}  // namespace

// The arguments follow the order of the keys in snakeCaseJson.
LSEENDMetadata LSEENDModelWriter::tinyMetadata() { return LSEENDMetadata(4, 0.02f, 3, 8000, 4, 80, 200, 8, 3, 2, 2, 8, 2, 1, 1, 3); }

LSEENDModelWriter LSEENDModelWriter::realisticWidth(std::int64_t chunkSize) {
    LSEENDModelWriter w;
    w.metadata = LSEENDMetadata(chunkSize, 0.1f, 4, 8000, 5, 80, 200, 23, 7, 10, 8, 256, 4, 4, 2, 15);
    // Any value above 0 would do; the 4 encoder and 2 decoder layers are set in the metadata
    // above.
    w.layers = 1;
    return w;
}

std::string LSEENDModelWriter::snakeCaseJson(const LSEENDMetadata& m) {
    // ordered_json keeps the insertion order, where the plain json type would sort the keys.
    nlohmann::ordered_json o;
    o["chunk_size"] = m.chunkSize();
    o["frame_duration_seconds"] = m.frameDurationSeconds();
    o["max_speakers"] = m.maxSpeakers();
    o["sample_rate"] = m.sampleRate();
    o["max_nspks"] = m.maxNspks();
    o["hop_length"] = m.hopLength();
    o["win_length"] = m.winLength();
    o["n_mels"] = m.nMels();
    o["context_size"] = m.contextSize();
    o["subsampling"] = m.subsampling();
    o["conv_delay"] = m.convDelay();
    o["n_units"] = m.nUnits();
    o["n_heads"] = m.nHeads();
    o["enc_n_layers"] = m.encNLayers();
    o["dec_n_layers"] = m.decNLayers();
    o["conv_kernel_size"] = m.convKernelSize();
    return o.dump();
}

std::filesystem::path LSEENDModelWriter::write(const std::filesystem::path& folder) const {
    // scaled_dot_product_attention belongs to the iOS 18 operator set, so the layered recipe needs
    // the newer target.
    ModelWriter w(layers > 0 ? "ios18" : "ios17");
    if (layers > 0) writeLayered(w, *this);
    else writeTiny(w, *this);
    // omitConfig wins over configText. A given text is written unchanged, even if it is not valid
    // JSON or disagrees with the metadata used for the shapes.
    if (!omitConfig) w.userMetadata("config", configText.value_or(snakeCaseJson(metadata)));
    return w.write(folder);
}

void serveLSEENDModel(FakeHub& hub, const LSEENDModelWriter& writer, const std::filesystem::path& scratch,
                      const std::string& path) {
    // Writing below scratch at the repository path makes each file's path relative to scratch the
    // path it is served under.
    hub.addFolder(kLSEENDRepo, writer.write(scratch / path), scratch);
}

}  // namespace testsupport
