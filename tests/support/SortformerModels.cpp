/*
 * Builds compiled speaker-prediction models operation by operation, one streaming with cache and
 * FIFO inputs and one for a whole window, and puts them on a fake hub. Each write() derives its
 * shapes from the struct's fields, chains operations from the inputs to the registered outputs and
 * returns the written path, which the serve functions hand to the hub. With both layer counts at
 * zero the graphs stay a few simple operations; otherwise EncoderBuilder supplies the layers.
 */
#include "tests/support/SortformerModels.hpp"

#include <cmath>
#include <random>

#include "tests/support/EncoderBuilder.hpp"
#include "tests/support/FakeHub.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/RandomValues.hpp"
#include "tests/support/TempDirectory.hpp"

namespace testsupport {

SortformerModelWriter SortformerModelWriter::realisticSize() {
    SortformerModelWriter m;
    m.conformerLayers = 17;
    m.transformerLayers = 18;
    return m;
}

std::filesystem::path SortformerModelWriter::write(const std::filesystem::path& folder, const std::string& bundle) const {
    // Attention needs the iOS 18 opset.
    ModelWriter w(conformerLayers > 0 || transformerLayers > 0 ? "ios18" : "ios17");
    EncoderBuilder b{w, seed};
    const int sub = 8;
    // The chunk must divide evenly by 8, because the reshape below folds 8 frames into one row and
    // cannot drop a remainder. With the defaults, 112 / 8 = 14 chunk rows and 188 + 40 + 14 = 242
    // rows in all.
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
    // Adding 7 turns the floor division by 8 into rounding up: 104 frames give 111 / 8 = 13, and
    // 105 give 112 / 8 = 14.
    auto plus7 = w.op("add", {{"x", chunkLengths}, {"y", w.ints({7})}}, "int32", {1});
    const std::string suffix = outNames ? "_out" : "";
    MilValue lengths;
    if (failFullChunks) {
        auto real = w.op("floor_div", {{"x", plus7}, {"y", w.ints({sub})}}, "int32", {1});
        // The choice is made at run time: a chunk shorter than chunkFrames keeps its real length,
        // while a full one selects the constant 2.
        auto shortChunk = w.op("less", {{"x", chunkLengths}, {"y", w.ints({chunkFrames})}}, "bool", {1});
        lengths = w.op("select", {{"cond", shortChunk}, {"a", real}, {"b", w.ints({2})}}, "int32", {1},
                       "chunk_pre_encoder_lengths" + suffix);
    } else {
        lengths = w.op("floor_div", {{"x", plus7}, {"y", w.ints({sub})}}, "int32", {1},
                       "chunk_pre_encoder_lengths" + suffix);
    }

    // Only the cache and FIFO lengths go in here. The chunk's length reaches the lengths output
    // alone, so padded chunk rows still get predictions.
    MilValue x = b.packRows(spkcache, fifo, embs, spkcacheLengths, fifoLengths, spkcacheLen, fifoLen, chunkRows, dims);

    int width = dims;
    x = b.body(x, conformerLayers, transformerLayers, dims, transformerDims, rows, width);
    auto logits = b.linear(x, "head", width, numSpeakers, rows, headScale);
    const std::string predsName = "speaker_preds" + suffix;
    // The output name goes to whichever operation comes last, so with Float16 the sigmoid stays
    // unnamed and the cast carries it.
    auto preds = w.op("sigmoid", {{"x", logits}}, "fp32", {1, rows, numSpeakers}, float16Predictions ? "" : predsName);
    if (float16Predictions)
        preds = w.op("cast", {{"x", preds}, {"dtype", w.string("fp16")}}, "fp16", {1, rows, numSpeakers}, predsName);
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
        // The sine's sign switches the tone every half period, 1 / 1.4 = 0.71 s. In the quiet
        // halves its peak of 0.02 lies below the noise's standard deviation of 0.05.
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
    // With 384 output frames, each covers 3072 / 384 = 8 mel frames. A count that does not divide
    // 3072 would give the reshapes the wrong number of elements.
    const int perFrame = melFrames / outputFrames;
    const bool layered = conformerLayers > 0 || transformerLayers > 0;
    ModelWriter w(layered ? "ios18" : "ios17");
    auto mel = w.input("mel", "fp32", {1, bands, melFrames});
    // Declared for the interface only: no operation reads it, so the whole window counts whatever
    // length is passed.
    w.input("mel_length", "int32", {1});
    if (layered) {
        EncoderBuilder b{w, seed};
        const int rows = outputFrames, sub = melFrames / outputFrames, dims = 512, width = 192;
        // Time must come before bands here, so that each reshaped row holds whole consecutive
        // frames rather than a run of time within one band.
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
    // Bands already come first, so one reshape splits both axes without a transpose: 128 into 4
    // slots of 32, and 3072 into 384 frames of 8.
    auto grouped = w.op("reshape", {{"x", mel}, {"shape", w.ints({1, slots, group, outputFrames, perFrame})}}, "fp32",
                        {1, slots, group, outputFrames, perFrame});
    auto loudest = w.op("reduce_max", {{"x", grouped}, {"axes", w.ints({2})}, {"keep_dims", w.boolean(false)}}, "fp32",
                        {1, slots, outputFrames, perFrame});
    // Axis 3 is the mel frames within an output frame, counted after the previous step dropped the
    // band axis. Frame maxima averaging 2 give a sigmoid of about 0.88.
    auto mean = w.op("reduce_mean", {{"x", loudest}, {"axes", w.ints({3})}, {"keep_dims", w.boolean(false)}}, "fp32",
                     {1, slots, outputFrames});
    auto frames = w.op("transpose", {{"x", mean}, {"perm", w.ints({0, 2, 1})}}, "fp32", {1, outputFrames, slots});
    if (!float16Predictions) {
        w.output(w.op("sigmoid", {{"x", frames}}, "fp32", {1, outputFrames, slots}, "speaker_preds"));
        return w.write(folder / bundle);
    }
    auto preds = w.op("sigmoid", {{"x", frames}}, "fp32", {1, outputFrames, slots});
    w.output(w.op("cast", {{"x", preds}, {"dtype", w.string("fp16")}}, "fp16", {1, outputFrames, slots},
                  "speaker_preds"));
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
