#include "tests/support/SortformerModels.hpp"

#include <cmath>
#include <random>

#include "tests/support/FakeHub.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/RandomValues.hpp"
#include "tests/support/TempDirectory.hpp"

namespace testsupport {
namespace {

struct Builder {
    ModelWriter& w;
    unsigned seed;
    int counter = 0;

    MilValue weight(const std::string& name, std::vector<std::int64_t> shape, float scale) {
        std::size_t count = 1;
        for (auto d : shape) count *= static_cast<std::size_t>(d);
        return w.constant(name, "fp32", std::move(shape), randomValues(count, seed + static_cast<unsigned>(++counter), scale));
    }
    MilValue linear(const MilValue& x, const std::string& name, int in, int out, int rows, float scale) {
        const float s = scale > 0 ? scale : 1.0f / std::sqrt(static_cast<float>(in));
        return w.op("linear",
                    {{"x", x}, {"weight", weight(name + "_w", {out, in}, s)}, {"bias", weight(name + "_b", {out}, 0.01f)}},
                    "fp32", {1, rows, out});
    }
    MilValue norm(const MilValue& x, const std::string& name, int d, int rows) {
        return w.op("layer_norm",
                    {{"x", x}, {"axes", w.ints({-1})}, {"gamma", w.constant(name + "_g", "fp32", {d}, std::vector<float>(static_cast<std::size_t>(d), 1.0f))},
                     {"beta", w.constant(name + "_b", "fp32", {d}, std::vector<float>(static_cast<std::size_t>(d), 0.0f))},
                     {"epsilon", w.scalar(1e-5f)}},
                    "fp32", {1, rows, d});
    }
    MilValue add(const MilValue& a, const MilValue& b, int rows, int d) {
        return w.op("add", {{"x", a}, {"y", b}}, "fp32", {1, rows, d});
    }
    MilValue feedForward(const MilValue& x, const std::string& name, int d, int rows, float half) {
        auto h = w.op("silu", {{"x", linear(norm(x, name + "_n", d, rows), name + "_1", d, 4 * d, rows, 0)}}, "fp32",
                      {1, rows, 4 * d});
        auto y = linear(h, name + "_2", 4 * d, d, rows, 0);
        if (half != 1.0f) y = w.op("mul", {{"x", y}, {"y", w.scalar(half)}}, "fp32", {1, rows, d});
        return add(x, y, rows, d);
    }
    MilValue attention(const MilValue& x, const std::string& name, int d, int rows, int heads) {
        const int hd = d / heads;
        auto n = norm(x, name + "_n", d, rows);
        auto split = [&](const MilValue& v) {
            auto r = w.op("reshape", {{"x", v}, {"shape", w.ints({1, rows, heads, hd})}}, "fp32", {1, rows, heads, hd});
            return w.op("transpose", {{"x", r}, {"perm", w.ints({0, 2, 1, 3})}}, "fp32", {1, heads, rows, hd});
        };
        auto q = split(linear(n, name + "_q", d, d, rows, 0));
        auto k = split(linear(n, name + "_k", d, d, rows, 0));
        auto v = split(linear(n, name + "_v", d, d, rows, 0));
        auto a = w.op("scaled_dot_product_attention", {{"query", q}, {"key", k}, {"value", v}}, "fp32",
                      {1, heads, rows, hd});
        auto t = w.op("transpose", {{"x", a}, {"perm", w.ints({0, 2, 1, 3})}}, "fp32", {1, rows, heads, hd});
        auto m = w.op("reshape", {{"x", t}, {"shape", w.ints({1, rows, d})}}, "fp32", {1, rows, d});
        return add(x, linear(m, name + "_o", d, d, rows, 0), rows, d);
    }
    // The encoder body: conformer-style layers at `dims`, then (when any
    // layer is asked for) a projection to `width` and transformer layers.
    // Returns the output width through `outWidth`.
    MilValue body(MilValue x, int conformerLayers, int transformerLayers, int dims, int width, int rows, int& outWidth) {
        for (int l = 0; l < conformerLayers; ++l) {
            const std::string n = "conf" + std::to_string(l);
            x = feedForward(x, n + "_ff1", dims, rows, 0.5f);
            x = attention(x, n + "_att", dims, rows, 8);
            x = convModule(x, n + "_conv", dims, rows);
            x = feedForward(x, n + "_ff2", dims, rows, 0.5f);
            x = norm(x, n + "_out", dims, rows);
        }
        outWidth = dims;
        if (conformerLayers == 0 && transformerLayers == 0) return x;
        x = linear(x, "proj", dims, width, rows, 0);
        outWidth = width;
        for (int l = 0; l < transformerLayers; ++l) {
            const std::string n = "tf" + std::to_string(l);
            x = attention(x, n + "_att", width, rows, 8);
            x = feedForward(x, n + "_ff", width, rows, 1.0f);
        }
        return x;
    }
    // Pointwise expansion with a gate and projection back: the conformer
    // convolution module's weights, without the depthwise part.
    MilValue convModule(const MilValue& x, const std::string& name, int d, int rows) {
        auto h = w.op("silu", {{"x", linear(norm(x, name + "_n", d, rows), name + "_pw1", d, 2 * d, rows, 0)}}, "fp32",
                      {1, rows, 2 * d});
        return add(x, linear(h, name + "_pw2", 2 * d, d, rows, 0), rows, d);
    }
};

}  // namespace

SortformerModelWriter SortformerModelWriter::realisticSize() {
    SortformerModelWriter m;
    m.conformerLayers = 17;
    m.transformerLayers = 18;
    return m;
}

std::filesystem::path SortformerModelWriter::write(const std::filesystem::path& folder, const std::string& bundle) const {
    // Attention needs the iOS 18 opset.
    ModelWriter w(conformerLayers > 0 || transformerLayers > 0 ? "ios18" : "ios17");
    Builder b{w, seed};
    const int sub = 8;
    const int chunkRows = chunkFrames / sub;
    const int rows = spkcacheLen + fifoLen + chunkRows;
    auto chunk = w.input("chunk", "fp32", {1, chunkFrames, melFeatures});
    auto chunkLengths = w.input("chunk_lengths", "int32", {1});
    auto spkcache = w.input("spkcache", "fp32", {1, spkcacheLen, dims});
    auto spkcacheLengths = w.input("spkcache_lengths", "int32", {1});
    auto fifo = w.input("fifo", "fp32", {1, fifoLen, dims});
    auto fifoLengths = w.input("fifo_lengths", "int32", {1});

    // Pre-encoder: 8 mel frames at a time to one embedding.
    auto grouped = w.op("reshape", {{"x", chunk}, {"shape", w.ints({1, chunkRows, sub * melFeatures})}}, "fp32",
                        {1, chunkRows, sub * melFeatures});
    auto embs = b.linear(grouped, "pre", sub * melFeatures, dims, chunkRows, 0.05f);
    auto plus7 = w.op("add", {{"x", chunkLengths}, {"y", w.ints({7})}}, "int32", {1});
    const std::string suffix = outNames ? "_out" : "";
    MilValue lengths;
    if (failFullChunks) {
        auto real = w.op("floor_div", {{"x", plus7}, {"y", w.ints({sub})}}, "int32", {1});
        auto shortChunk = w.op("less", {{"x", chunkLengths}, {"y", w.ints({chunkFrames})}}, "bool", {1});
        lengths = w.op("select", {{"cond", shortChunk}, {"a", real}, {"b", w.ints({2})}}, "int32", {1},
                       "chunk_pre_encoder_lengths" + suffix);
    } else {
        lengths = w.op("floor_div", {{"x", plus7}, {"y", w.ints({sub})}}, "int32", {1},
                       "chunk_pre_encoder_lengths" + suffix);
    }

    // Packed rows: valid cache rows, valid FIFO rows, then the chunk rows.
    auto all = w.op("concat", {{"values", std::vector<MilValue>{spkcache, fifo, embs}}, {"axis", w.scalarInt(1)},
                               {"interleave", w.boolean(false)}},
                    "fp32", {1, rows, dims});
    std::vector<std::int32_t> ramp(static_cast<std::size_t>(rows));
    for (int i = 0; i < rows; ++i) ramp[static_cast<std::size_t>(i)] = i;
    auto r = w.constantInts("rows", "int32", {rows}, ramp);
    auto both = w.op("add", {{"x", spkcacheLengths}, {"y", fifoLengths}}, "int32", {1});
    auto fromFifo = w.op("add", {{"x", w.op("sub", {{"x", r}, {"y", spkcacheLengths}}, "int32", {rows})},
                                 {"y", w.ints({spkcacheLen})}},
                         "int32", {rows});
    auto fromChunk = w.op("add", {{"x", w.op("sub", {{"x", r}, {"y", both}}, "int32", {rows})},
                                  {"y", w.ints({spkcacheLen + fifoLen})}},
                          "int32", {rows});
    auto inCache = w.op("less", {{"x", r}, {"y", spkcacheLengths}}, "bool", {rows});
    auto inFifo = w.op("less", {{"x", r}, {"y", both}}, "bool", {rows});
    auto late = w.op("select", {{"cond", inFifo}, {"a", fromFifo}, {"b", fromChunk}}, "int32", {rows});
    auto picked = w.op("select", {{"cond", inCache}, {"a", r}, {"b", late}}, "int32", {rows});
    auto clamped = w.op("minimum", {{"x", w.op("maximum", {{"x", picked}, {"y", w.ints({0})}}, "int32", {rows})},
                                    {"y", w.ints({rows - 1})}},
                        "int32", {rows});
    MilValue x = w.op("gather", {{"x", all}, {"indices", clamped}, {"axis", w.scalarInt(1)}}, "fp32", {1, rows, dims});

    int width = dims;
    x = b.body(x, conformerLayers, transformerLayers, dims, transformerDims, rows, width);
    auto logits = b.linear(x, "head", width, numSpeakers, rows, headScale);
    auto preds = w.op("sigmoid", {{"x", logits}}, "fp32", {1, rows, numSpeakers}, "speaker_preds" + suffix);
    // The outputs in the published order: predictions, lengths, embeddings.
    w.output(preds);
    w.output(lengths);
    if (float16Embeddings) {
        w.output(w.op("cast", {{"x", embs}, {"dtype", w.string("fp16")}}, "fp16", {1, chunkRows, dims},
                      "chunk_pre_encoder_embs" + suffix));
    } else {
        w.output(w.op("identity", {{"x", embs}}, "fp32", {1, chunkRows, dims}, "chunk_pre_encoder_embs" + suffix));
    }
    for (const auto& [key, value] : metadata)
        if (value) w.userMetadata(key, *value);
    return w.write(folder / bundle);
}

std::vector<float> sortformerTestAudio(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0, 0.05f);
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double t = static_cast<double>(i) / 16000.0;
        const double envelope = std::sin(2 * M_PI * 0.7 * t) > 0 ? 0.4 : 0.02;
        v[i] = static_cast<float>(envelope * std::sin(2 * M_PI * (180 + 40 * std::sin(t)) * t)) + noise(rng);
    }
    return v;
}

void serveSortformerModel(FakeHub& hub, const SortformerModelWriter& writer, const std::filesystem::path& scratch,
                          const std::string& bundle) {
    hub.addFolder(kSortformerRepo, writer.write(scratch, bundle), scratch);
}

std::filesystem::path OfflineSortformerModelWriter::write(const std::filesystem::path& folder,
                                                          const std::string& bundle) const {
    constexpr int bands = 128, melFrames = 3072, slots = 4, group = bands / slots;
    const int perFrame = melFrames / outputFrames;
    const bool layered = conformerLayers > 0 || transformerLayers > 0;
    ModelWriter w(layered ? "ios18" : "ios17");
    auto mel = w.input("mel", "fp32", {1, bands, melFrames});
    w.input("mel_length", "int32", {1});
    if (layered) {
        Builder b{w, seed};
        const int rows = outputFrames, sub = melFrames / outputFrames, dims = 512, width = 192;
        auto frames = w.op("transpose", {{"x", mel}, {"perm", w.ints({0, 2, 1})}}, "fp32", {1, melFrames, bands});
        auto grouped = w.op("reshape", {{"x", frames}, {"shape", w.ints({1, rows, sub * bands})}}, "fp32",
                            {1, rows, sub * bands});
        MilValue x = b.linear(grouped, "pre", sub * bands, dims, rows, 0.05f);
        int out = width;
        x = b.body(x, conformerLayers, transformerLayers, dims, width, rows, out);
        auto logits = b.linear(x, "head", out, slots, rows, 0.05f);
        w.output(w.op("sigmoid", {{"x", logits}}, "fp32", {1, rows, slots}, "speaker_preds"));
        return w.write(folder / bundle);
    }
    auto grouped = w.op("reshape", {{"x", mel}, {"shape", w.ints({1, slots, group, outputFrames, perFrame})}}, "fp32",
                        {1, slots, group, outputFrames, perFrame});
    auto loudest = w.op("reduce_max", {{"x", grouped}, {"axes", w.ints({2})}, {"keep_dims", w.boolean(false)}}, "fp32",
                        {1, slots, outputFrames, perFrame});
    auto mean = w.op("reduce_mean", {{"x", loudest}, {"axes", w.ints({3})}, {"keep_dims", w.boolean(false)}}, "fp32",
                     {1, slots, outputFrames});
    auto frames = w.op("transpose", {{"x", mean}, {"perm", w.ints({0, 2, 1})}}, "fp32", {1, outputFrames, slots});
    w.output(w.op("sigmoid", {{"x", frames}}, "fp32", {1, outputFrames, slots}, "speaker_preds"));
    return w.write(folder / bundle);
}

OfflineSortformerModelWriter OfflineSortformerModelWriter::realisticSize() {
    OfflineSortformerModelWriter m;
    m.conformerLayers = 17;
    m.transformerLayers = 18;
    return m;
}

void serveOfflineSortformerModel(FakeHub& hub, const OfflineSortformerModelWriter& writer,
                                 const std::filesystem::path& scratch, const std::string& bundle) {
    hub.addFolder(kSortformerRepo, writer.write(scratch, bundle), scratch);
}

}  // namespace testsupport
