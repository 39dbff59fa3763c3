/*
 * Writes tiny Core ML bundles that stand in for the speech synthesis stages, and can publish them
 * on a fake hub. Each stage writer follows one pattern: a fresh ModelWriter, the declared inputs,
 * ranges for the flexible axes, a few ops, the named outputs, then the write to disk. The bundles
 * share no state; what ties them together is their shapes, since one stage's output must fit the
 * next stage's input. F frames in the F0 and pre-decoder stages become 2F columns and 300F source
 * samples, which the upsampler adds up.
 */
#include "tests/support/StyleTTS2Models.hpp"

#include <string>
#include <vector>

#include "tests/support/ModelWriter.hpp"
#include "tests/support/RandomValues.hpp"
#include "tests/support/RaveziVudStageModels.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ModelNames.hpp"

namespace testsupport {

namespace fs = std::filesystem;
namespace Names = zuruduve::ModelNames::StyleTTS2;

namespace {

// kIds is the row count of each embedding table, so a token id must lie in 0 to 255 for the gather
// to stay inside. The decoder ranges derive from kMaxFrames: 2 * 8192 = 16384 columns and 300 *
// 8192 = 2457600 source samples.
constexpr std::int64_t kIds = 256, kMaxTokens = 256, kMaxFrames = 8192, kMaxMel = 200000;

// Looks up rows of a [256, c] table: gathering along axis 0 with ids of shape [1, length] gives
// [1, length, c]. Pass -1 as length when the token axis is flexible.
MilValue embed(ModelWriter& w, const MilValue& ids, std::int64_t c, const std::vector<float>& table,
               std::int64_t length, const std::string& name = "") {
    auto t = w.constant("table_" + std::to_string(c) + "_" + std::to_string(table.size()), "fp32", {kIds, c}, table);
    return w.op("gather", {{"x", t}, {"indices", ids}, {"axis", w.scalarInt(0)}}, "fp32", {1, length, c}, name);
}

void writeTextEncoder(const fs::path& bundle, const StyleTTS2ModelOptions& o) {
    ModelWriter w;
    const std::int64_t c = o.textChannels;
    auto ids = w.input("tokens", "int32", {1, -1});
    // The lengths and the mask feed no op. They are declared so that the bundle takes the same
    // inputs as the stage it replaces, and padding tokens are embedded like the others.
    w.input("input_lengths", "int32", {1});
    w.input("text_mask", "fp32", {1, -1});
    w.rangeDims("tokens", {{1, 1}, {1, kMaxTokens}});
    w.rangeDims("text_mask", {{1, 1}, {1, kMaxTokens}});
    auto x = embed(w, ids, c, randomValues(static_cast<std::size_t>(kIds * c), 21, 0.5f), -1);
    w.output(w.op("transpose", {{"x", x}, {"perm", w.ints({0, 2, 1})}}, "fp32", {1, c, -1}, "t_en"));
    w.write(bundle);
}

std::vector<float> durationTable(const StyleTTS2ModelOptions& o) {
    const auto bins = static_cast<std::size_t>(o.durationBins);
    std::vector<float> table(static_cast<std::size_t>(kIds) * bins);
    // Fills one row per id. With 4 bins and a duration of 2 the row is 40, 40, -40, -40; a sigmoid
    // turns that into almost exactly 1, 1, 0, 0, which sums to 2. A duration above the bin count
    // fills the whole row, so it acts as the bin count, and 0 leaves the row at -40.
    for (std::int64_t id = 0; id < kIds; ++id) {
        const auto it = o.durations.find(static_cast<std::int32_t>(id));
        const int d = it == o.durations.end() ? o.defaultDuration : it->second;
        for (std::size_t c = 0; c < bins; ++c)
            table[static_cast<std::size_t>(id) * bins + c] = static_cast<int>(c) < d ? 40.0f : -40.0f;
    }
    return table;
}

// Every axis is fixed at t, so no rangeDims call is needed. Both outputs are plain lookups on the
// same ids, which makes each position independent of its neighbours.
void writeBert(const fs::path& bundle, std::int64_t t, const StyleTTS2ModelOptions& o) {
    ModelWriter w;
    const std::int64_t cb = o.bertChannels, cd = o.durationBins;
    auto ids = w.input("tokens", "int32", {1, t});
    w.input("attention_mask", "int32", {1, t});
    w.output(embed(w, ids, cb, randomValues(static_cast<std::size_t>(kIds * cb), 22, 0.5f), t, "bert_dur"));
    auto d = embed(w, ids, cd, durationTable(o), t);
    auto dEn = w.op("transpose", {{"x", d}, {"perm", w.ints({0, 2, 1})}}, "fp32", {1, cd, t}, "d_en");
    w.output(dEn);
    // The extra output is twice d_en, so it has a valid shape and differs from the expected pair
    // only by being there.
    if (o.threeOutputBert) w.output(w.op("mul", {{"x", dEn}, {"y", w.scalar(2.0f)}}, "fp32", {1, cd, t}, "extra"));
    w.write(bundle);
}

void writeRefEncoder(const fs::path& bundle) {
    ModelWriter w;
    auto mel = w.input("mel", "fp32", {1, 1, 80, -1});
    w.rangeDims("mel", {{1, 1}, {1, 1}, {80, 80}, {1, kMaxMel}});
    // Averaging over the frame axis removes the one flexible dimension, so clips of different
    // length give the same output shape, and a mel that is constant in time gives the same style
    // at any length.
    auto m = w.op("reduce_mean", {{"x", mel}, {"axes", w.ints({3})}, {"keep_dims", w.boolean(false)}}, "fp32", {1, 1, 80});
    auto flat = w.op("reshape", {{"x", m}, {"shape", w.ints({1, 80})}}, "fp32", {1, 80});
    auto weight = w.constant("ref_w", "fp32", {256, 80}, randomValues(256 * 80, 23, 0.05f));
    w.output(w.op("linear", {{"x", flat}, {"weight", weight}}, "fp32", {1, 256}, "ref_s"));
    w.write(bundle);
}

void writeSampler(const fs::path& bundle, std::int64_t t, const StyleTTS2ModelOptions& o) {
    ModelWriter w;
    auto noise = w.input("noise_init", "fp32", {1, 1, 256});
    w.input("noises_aux", "fp32", {4, 1, 1, 256});
    w.input("embedding", "fp32", {1, t, o.bertChannels});
    w.input("features", "fp32", {1, 256});
    // Only the noise reaches the output. The embedding, features and auxiliary noise are accepted
    // but have no effect, and t does no more than size the embedding input.
    w.output(w.op("reshape", {{"x", noise}, {"shape", w.ints({1, 256})}}, "fp32", {1, 256}, "s_pred"));
    w.write(bundle);
}

void writeDurationPredictor(const fs::path& bundle, const StyleTTS2ModelOptions& o) {
    ModelWriter w;
    const std::int64_t cd = o.durationBins, cp = o.prosodyChannels;
    auto dEn = w.input("d_en", "fp32", {1, cd, -1});
    w.input("s", "fp32", {1, 128});
    w.input("text_mask", "fp32", {1, -1});
    w.rangeDims("d_en", {{1, 1}, {cd, cd}, {1, kMaxTokens}});
    w.rangeDims("text_mask", {{1, 1}, {1, kMaxTokens}});
    auto x = w.op("transpose", {{"x", dEn}, {"perm", w.ints({0, 2, 1})}}, "fp32", {1, -1, cd});
    auto weight = w.constant("dp_w", "fp32", {cp, cd}, randomValues(static_cast<std::size_t>(cp * cd), 24, 0.02f));
    // Maps each token's Cd values to Cp channels, the width that writeF0 declares for its "en"
    // input.
    w.output(w.op("linear", {{"x", x}, {"weight", weight}}, "fp32", {1, -1, cp}, "d"));
    // The wrong variant folds the batch axis into the token axis, giving [N, Cd]. The normal one
    // multiplies by 1, which leaves the values alone and yields an op that can carry the output
    // name.
    if (o.rank2Logits)
        w.output(w.op("reshape", {{"x", x}, {"shape", w.ints({-1, static_cast<std::int32_t>(cd)})}}, "fp32", {-1, cd},
                      "logits"));
    else
        w.output(w.op("mul", {{"x", x}, {"y", w.scalar(1.0f)}}, "fp32", {1, -1, cd}, "logits"));
    w.write(bundle);
}

// [1, 1, F] -> [1, F, 1] tiled `reps` times along the last axis, flattened to [1, F * reps].
MilValue repeatFrames(ModelWriter& w, const MilValue& m, std::int32_t reps) {
    // The frames must become a column before the tile. With frames a, b and reps 2 this gives a,
    // a, b, b; tiling the flat row would give a, b, a, b and lose the time order.
    auto col = w.op("reshape", {{"x", m}, {"shape", w.ints({1, -1, 1})}}, "fp32", {1, -1, 1});
    auto tiled = w.op("tile", {{"x", col}, {"reps", w.ints({1, 1, reps})}}, "fp32", {1, -1, reps});
    return w.op("reshape", {{"x", tiled}, {"shape", w.ints({1, -1})}}, "fp32", {1, -1});
}

// keep_dims holds the result at [1, 1, F], the rank that repeatFrames expects.
MilValue channelMean(ModelWriter& w, const MilValue& x) {
    return w.op("reduce_mean", {{"x", x}, {"axes", w.ints({1})}, {"keep_dims", w.boolean(true)}}, "fp32", {1, 1, -1});
}

void writeF0(const fs::path& bundle, const StyleTTS2ModelOptions& o) {
    ModelWriter w;
    const std::int64_t cp = o.prosodyChannels;
    auto en = w.input("en", "fp32", {1, cp, -1});
    w.input("s", "fp32", {1, 128});
    w.rangeDims("en", {{1, 1}, {cp, cp}, {1, kMaxFrames}});
    // One mean per frame drives all three outputs. For F = 10, F0_pred and N_pred have 20 values
    // and har_source has 3000.
    auto m = channelMean(w, en);
    auto f0 = repeatFrames(w, m, 2);
    w.output(w.op("add", {{"x", f0}, {"y", w.scalar(0.0f)}}, "fp32", {1, -1}, "F0_pred"));
    w.output(w.op("mul", {{"x", f0}, {"y", w.scalar(0.5f)}}, "fp32", {1, -1}, "N_pred"));
    auto har = repeatFrames(w, m, 300);
    w.output(w.op("reshape", {{"x", har}, {"shape", w.ints({1, 1, -1})}}, "fp32", {1, 1, -1}, "har_source"));
    w.write(bundle);
}

void writeDecoderPre(const fs::path& bundle, const StyleTTS2ModelOptions& o) {
    ModelWriter w;
    const std::int64_t ct = o.textChannels;
    auto asr = w.input("asr", "fp32", {1, ct, -1});
    w.input("f0_pred", "fp32", {1, -1});
    w.input("n_pred", "fp32", {1, -1});
    w.input("ref", "fp32", {1, 128});
    w.rangeDims("asr", {{1, 1}, {ct, ct}, {1, kMaxFrames}});
    w.rangeDims("f0_pred", {{1, 1}, {1, 2 * kMaxFrames}});
    w.rangeDims("n_pred", {{1, 1}, {1, 2 * kMaxFrames}});
    auto m = channelMean(w, asr);
    // The trailing axis of size 1 is what gets doubled, so each frame's two copies end up side by
    // side in all 512 channels: a, b becomes a, a, b, b.
    auto col = w.op("reshape", {{"x", m}, {"shape", w.ints({1, 1, -1, 1})}}, "fp32", {1, 1, -1, 1});
    auto tiled = w.op("tile", {{"x", col}, {"reps", w.ints({1, 512, 1, 2})}}, "fp32", {1, 512, -1, 2});
    w.output(w.op("reshape", {{"x", tiled}, {"shape", w.ints({1, 512, -1})}}, "fp32", {1, 512, -1}, "x_pre"));
    w.write(bundle);
}

void writeDecoderUpsample(const fs::path& bundle, const StyleTTS2ModelOptions& o) {
    ModelWriter w;
    auto x = w.input("x_pre", "fp32", {1, 512, -1});
    auto ref = w.input("ref", "fp32", {1, 128});
    auto har = w.input("har_source", "fp32", {1, 1, -1});
    w.rangeDims("x_pre", {{1, 1}, {512, 512}, {1, 2 * kMaxFrames}});
    w.rangeDims("har_source", {{1, 1}, {1, 1}, {1, 300 * kMaxFrames}});
    // x_pre has 2F columns, so 150 repeats give 300F samples, the same length as har_source.
    // Change one factor alone and the add below no longer fits.
    auto wave = repeatFrames(w, channelMean(w, x), 150);
    auto h = w.op("reshape", {{"x", har}, {"shape", w.ints({1, -1})}}, "fp32", {1, -1});
    auto sum = w.op("add", {{"x", wave}, {"y", h}}, "fp32", {1, -1});
    // The style shifts the waveform, so the sampler's noise is heard.
    auto r = w.op("reduce_mean", {{"x", ref}, {"axes", w.ints({1})}, {"keep_dims", w.boolean(true)}}, "fp32", {1, 1});
    auto styled = w.op("add", {{"x", sum}, {"y", r}}, "fp32", {1, -1});
    // Bounds the samples to -1 to 1, well inside what the fp16 cast below can hold.
    auto t = w.op("tanh", {{"x", styled}}, "fp32", {1, -1});
    // The cut makes the length static at [1, audioLimit], whatever the number of frames that came
    // in.
    if (o.audioLimit > 0)
        t = w.op("slice_by_index", {{"x", t}, {"begin", w.ints({0, 0})}, {"end", w.ints({1, o.audioLimit})}}, "fp32",
                 {1, o.audioLimit});
    w.output(w.op("cast", {{"x", t}, {"dtype", w.string("fp16")}}, "fp16", {1, -1}, "audio"));
    w.write(bundle);
}

}  // namespace

void writeStyleTTS2Models(const fs::path& folder, const StyleTTS2ModelOptions& o) {
    writeTextEncoder(folder / Names::textEncoderFile, o);
    writeBert(folder / Names::bertFile, 57, o);
    writeRefEncoder(folder / Names::refEncoderFile);
    writeSampler(folder / Names::fusedDiffusionSamplerFile, 57, o);
    writeDurationPredictor(folder / Names::durationPredictorFile, o);
    writeF0(folder / Names::fusedF0nHarSourceFile, o);
    writeDecoderPre(folder / Names::decoderPreFile, o);
    writeDecoderUpsample(folder / Names::decoderUpsampleFile, o);
    // Both bundles of a bucket take the same t, because bert_dur of shape [1, t, Cb] has to fit
    // the sampler's embedding input.
    for (int t : {64, 128, 256}) {
        writeBert(folder / (std::string(Names::bert) + "_t" + std::to_string(t) + ".mlmodelc"), t, o);
        writeSampler(folder / (std::string(Names::fusedDiffusionSampler) + "_t" + std::to_string(t) + ".mlmodelc"), t, o);
    }
}

void serveStyleTTS2Models(FakeHub& hub, const StyleTTS2ModelOptions& o) {
    TempDirectory tmp;
    writeStyleTTS2Models(tmp.path(), o);
    serveFolder(hub, "Vuzudarad/StyleTTS-2-coreml", tmp.path(), "iteration_3/compiled");
}

}  // namespace testsupport
