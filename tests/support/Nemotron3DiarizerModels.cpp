/*
 * Builds small Core ML models for diarization tests in two layouts and serves them, with two float
 * tables, through a fake hub. Writing a model emits the ops of one layout, reduces the packed rows
 * to a single context row, adds that to every row and passes the result to a shared head that
 * declares both prediction outputs. Row counts come from the struct's length fields, so these have
 * to be set before writing.
 */
#include "tests/support/Nemotron3DiarizerModels.hpp"

#include "tests/support/EncoderBuilder.hpp"
#include "tests/support/FakeHub.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/RandomValues.hpp"
#include "tests/support/TempDirectory.hpp"

namespace testsupport {
namespace {

constexpr int kDims = 512, kSlots = 8, kUp = 8, kBands = 128, kSub = 8;

// Logits of every packed row -> the two prediction outputs.
void writeHeads(ModelWriter& w, EncoderBuilder& b, const Nemotron3ModelWriter& m, MilValue x, int rows,
                const MilValue* chunkLengths = nullptr) {
    int width = kDims;
    x = b.body(x, m.conformerLayers, m.transformerLayers, kDims, 192, rows, width);
    auto logits = b.linear(x, "head", width, kSlots, rows, 0.2f);
    // With 264 + 40 + 13 = 317 rows, the extra row makes 318 coarse and 2544 fine rows; its zero
    // logits give coarse probabilities of sigmoid(0) = 0.5.
    const int outRows = rows + (m.oversizedOutputs ? 1 : 0);
    if (m.oversizedOutputs) {
        auto extra = w.constant("extra_row", "fp32", {1, 1, kSlots}, std::vector<float>(kSlots, 0.0f));
        logits = w.op("concat", {{"values", std::vector<MilValue>{logits, extra}}, {"axis", w.scalarInt(1)},
                                 {"interleave", w.boolean(false)}},
                      "fp32", {1, outRows, kSlots});
    }
    // Tiling a new axis between rows and slots keeps the copies of a row together: row r fills
    // fine rows 8r to 8r + 7, so row 2 becomes 16 to 23.
    auto grouped = w.op("reshape", {{"x", logits}, {"shape", w.ints({1, outRows, 1, kSlots})}}, "fp32",
                        {1, outRows, 1, kSlots});
    auto tiled = w.op("tile", {{"x", grouped}, {"reps", w.ints({1, 1, kUp, 1})}}, "fp32", {1, outRows, kUp, kSlots});
    std::vector<float> ramp(kUp);
    // The offsets run from -0.2 at k = 0 to 0.15 at k = 7 and are zero at k = 4, so fine row 8r +
    // 4 keeps the logits of coarse row r.
    for (int k = 0; k < kUp; ++k) ramp[static_cast<std::size_t>(k)] = 0.05f * static_cast<float>(k - kUp / 2);
    auto shifted = w.op("add", {{"x", tiled}, {"y", w.constant("ramp", "fp32", {1, 1, kUp, 1}, ramp)}}, "fp32",
                        {1, outRows, kUp, kSlots});
    auto fine = w.op("reshape", {{"x", shifted}, {"shape", w.ints({1, outRows * kUp, kSlots})}}, "fp32",
                     {1, outRows * kUp, kSlots});
    int fineRows = outRows * kUp;
    // The row count is chosen when the model runs: for a 13-frame chunk, a length of 104 keeps all
    // fine rows and 103 keeps one, so the declared dimension turns flexible. The split layout
    // passes no lengths, so the flag does not affect it.
    if (m.failPartialChunks && chunkLengths) {
        auto full = w.op("greater_equal", {{"x", *chunkLengths}, {"y", w.ints({m.chunkEncFrames * kSub})}}, "bool", {1});
        auto count = w.op("select", {{"cond", full}, {"a", w.ints({fineRows})}, {"b", w.ints({1})}}, "int32", {1});
        auto size = w.op("concat", {{"values", std::vector<MilValue>{w.ints({1}), count, w.ints({kSlots})}},
                                    {"axis", w.scalarInt(0)}, {"interleave", w.boolean(false)}},
                         "int32", {3});
        fine = w.op("slice_by_size", {{"x", fine}, {"begin", w.ints({0, 0, 0})}, {"size", size}}, "fp32",
                    {1, -1, kSlots});
        fineRows = -1;
    }
    auto finish = [&](const MilValue& l, int r, const std::string& name) {
        // The output name goes on the last op, so for Float16 the cast carries it and the name is
        // the same for either type.
        if (!m.float16Outputs) return w.op("sigmoid", {{"x", l}}, "fp32", {1, r, kSlots}, name);
        auto p = w.op("sigmoid", {{"x", l}}, "fp32", {1, r, kSlots});
        return w.op("cast", {{"x", p}, {"dtype", w.string("fp16")}}, "fp16", {1, r, kSlots}, name);
    };
    w.output(finish(logits, outRows, "speaker_preds"));
    w.output(finish(fine, fineRows, "speaker_preds_10ms"));
}

MilValue mixContext(ModelWriter& w, const MilValue& x, const MilValue& ctx, int rows) {
    return w.op("add", {{"x", x}, {"y", ctx}}, "fp32", {1, rows, kDims});
}

}  // namespace

Nemotron3ModelWriter Nemotron3ModelWriter::fast() { return {}; }

Nemotron3ModelWriter Nemotron3ModelWriter::fast32Split() {
    Nemotron3ModelWriter m;
    m.split = true;
    // 264 + 40 + 36 gives the 340 packed rows of this layout.
    m.chunkEncFrames = 36;
    return m;
}

Nemotron3ModelWriter Nemotron3ModelWriter::realisticSize() const {
    Nemotron3ModelWriter m = *this;
    m.conformerLayers = 17;
    m.transformerLayers = 18;
    return m;
}

std::filesystem::path Nemotron3ModelWriter::write(const std::filesystem::path& folder, const std::string& name) const {
    ModelWriter w(conformerLayers > 0 || transformerLayers > 0 ? "ios18" : "ios17");
    EncoderBuilder b{w, seed};
    const int rows = spkcacheLen + fifoLen + chunkEncFrames;
    if (split) {
        auto packed = w.input("packed", "fp32", {1, rows, kDims});
        auto bias = w.input("attn_bias", "fp32", {1, 1, 1, rows});
        auto mask = w.input("output_mask", "fp32", {1, rows, 1});
        // Masked rows become zero but still count in the divisor: with 85 of 340 rows kept, the
        // mean is their sum divided by 340. The mask acts on the context alone; the rows passed to
        // the head are unmasked.
        auto kept = w.op("mul", {{"x", packed}, {"y", mask}}, "fp32", {1, rows, kDims});
        auto mean = w.op("reduce_mean", {{"x", kept}, {"axes", w.ints({1})}, {"keep_dims", w.boolean(true)}}, "fp32",
                         {1, 1, kDims});
        auto trace = w.op("reduce_mean", {{"x", bias}, {"axes", w.ints({3})}, {"keep_dims", w.boolean(false)}},
                          "fp32", {1, 1, 1});
        // Makes the outputs depend on attn_bias with little effect: a bias mean of -100 moves each
        // context value by -0.0001.
        auto scaled = w.op("mul", {{"x", trace}, {"y", w.scalar(1e-6f)}}, "fp32", {1, 1, 1});
        auto ctx = w.op("add", {{"x", mean}, {"y", scaled}}, "fp32", {1, 1, kDims});
        writeHeads(w, b, *this, mixContext(w, packed, ctx, rows), rows);
        return w.write(folder / name);
    }

    const int chunkFrames = chunkEncFrames * kSub;
    auto chunk = w.input("chunk", "fp32", {1, chunkFrames, kBands});
    auto chunkLengths = w.input("chunk_lengths", "int32", {1});
    auto spkcache = w.input("spkcache", "fp32", {1, spkcacheLen, kDims});
    auto spkcacheLengths = w.input("spkcache_lengths", "int32", {1});
    auto fifo = w.input("fifo", "fp32", {1, fifoLen, kDims});
    auto fifoLengths = w.input("fifo_lengths", "int32", {1});

    auto grouped = w.op("reshape", {{"x", chunk}, {"shape", w.ints({1, chunkEncFrames, kSub * kBands})}}, "fp32",
                        {1, chunkEncFrames, kSub * kBands});
    auto embs = b.linear(grouped, "pre", kSub * kBands, kDims, chunkEncFrames, 0.05f);

    auto x = b.packRows(spkcache, fifo, embs, spkcacheLengths, fifoLengths, spkcacheLen, fifoLen, chunkEncFrames,
                        kDims);
    auto mean = w.op("reduce_mean", {{"x", x}, {"axes", w.ints({1})}, {"keep_dims", w.boolean(true)}}, "fp32",
                     {1, 1, kDims});
    // The int32 length is cast because mul needs both operands in one type; 52 valid frames of 104
    // then scale the context by 0.5.
    auto length = w.op("cast", {{"x", chunkLengths}, {"dtype", w.string("fp32")}}, "fp32", {1});
    auto share = w.op("mul", {{"x", length}, {"y", w.scalar(1.0f / static_cast<float>(chunkFrames))}}, "fp32", {1});
    auto ctx = w.op("mul", {{"x", mean}, {"y", share}}, "fp32", {1, 1, kDims});
    writeHeads(w, b, *this, mixContext(w, x, ctx, rows), rows, &chunkLengths);
    w.output(w.op("identity", {{"x", embs}}, "fp32", {1, chunkEncFrames, kDims}, "chunk_pre_encode_embs"));
    return w.write(folder / name);
}

std::vector<float> nemotron3SilenceEmbedding() {
    // Built once and copied out on each call, so the served table and the one a test reads hold
    // the same values.
    static const std::vector<float> v = randomValues(kDims, 91, 0.3f);
    return v;
}

std::vector<float> nemotron3Projection() {
    static const std::vector<float> v = randomValues(1024u * kDims, 92, 0.05f);
    return v;
}

std::string nemotron3TableBytes(const std::vector<float>& values) { return fp32Bytes(values); }

void serveNemotron3Model(FakeHub& hub, const Nemotron3ModelWriter& writer, const std::filesystem::path& scratch,
                         const std::string& subPath) {
    const std::filesystem::path dir = writer.write(scratch, subPath);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) continue;
        // Paths are taken relative to scratch, not dir, so subPath stays in the hub path, as in
        // split/m/weights/weight.bin for split/m. generic_string gives forward slashes on every
        // platform.
        hub.addFile(kNemotron3Repo, std::filesystem::relative(entry.path(), scratch).generic_string(),
                    readFile(entry.path()));
    }
    hub.addFile(kNemotron3Repo, "learnable_sil_emb.bin", nemotron3TableBytes(nemotron3SilenceEmbedding()));
    hub.addFile(kNemotron3Repo, "pre_encode_proj_t.bin", nemotron3TableBytes(nemotron3Projection()));
}

}  // namespace testsupport
