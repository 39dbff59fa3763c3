/*
 * Generates small Core ML bundles and JSON files that together form a complete speech model
 * repository, and can load that repository into a fake hub. The stages use simple arithmetic that
 * a test can predict: duration from the mask sum, an embedding that repeats the mask, a latent
 * step that adds the mask, and audio that repeats channel means. Options change constants, add
 * real compute layers or select a fixed frame count. Inputs that should not matter are either left
 * unconnected or multiplied by zero.
 */
#include "tests/support/Supertonic3Models.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "tests/support/FakeHub.hpp"
#include "tests/support/ModelWriter.hpp"
#include "tests/support/RandomValues.hpp"
#include "tests/support/TempDirectory.hpp"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

// kText is the fixed length of the text axis, which shorter texts fill up through the mask.
// kMaxFrames limits only the flexible latent axes; the bucket models have a fixed length instead.
constexpr std::int64_t kText = 128;
constexpr std::int64_t kEmb = 256;
constexpr std::int64_t kMaxFrames = 4096;

// Declares the three text-side inputs shared by the text stages.
struct TextInputs {
    MilValue ids, mask;
};

TextInputs textInputs(ModelWriter& w) {
    return {w.input("text_ids", "int32", {1, kText}), w.input("text_mask", "fp32", {1, 1, kText})};
}


// `layers` residual blocks over x [1, P, h] (fp32).
MilValue estimatorBlocks(ModelWriter& w, MilValue x, const MilValue& textEmb, const Supertonic3ModelOptions& o) {
    const std::int64_t h = o.hidden;
    // Passed to randomValues for the block weights and shrinks as the width grows, so sums over h
    // inputs keep a similar size. For h = 64 it is 0.125.
    const float s = 1.0f / std::sqrt(static_cast<float>(h));
    // Keys and values from the text embedding [1, 256, 128] -> [1, 128, h].
    auto embT = w.op("transpose", {{"x", textEmb}, {"perm", w.ints({0, 2, 1})}}, "fp32", {1, kText, kEmb});
    // Built once outside the loop, so all blocks share a single projection, and its result serves
    // as both key and value.
    auto kvW = w.constant("kv_w", "fp32", {h, kEmb}, randomValues(static_cast<std::size_t>(h * kEmb), 7, 1.0f / 16));
    auto kv = w.op("linear", {{"x", embT}, {"weight", kvW}}, "fp32", {1, kText, h});
    for (int l = 0; l < o.layers; ++l) {
        // Each block uses seed to seed + 2, so steps of 10 keep the weights apart: block 0 takes
        // 100 to 102, block 1 takes 110 to 112. The prefix does the same for the constant names.
        const unsigned seed = 100u + static_cast<unsigned>(l) * 10u;
        const std::string p = "b" + std::to_string(l) + "_";
        // Depthwise conv over frames: [1, h, P].
        auto xt = w.op("transpose", {{"x", x}, {"perm", w.ints({0, 2, 1})}}, "fp32", {1, h, -1});
        auto dw = w.constant(p + "dw", "fp32", {h, 1, 7}, randomValues(static_cast<std::size_t>(h * 7), seed, 0.1f));
        // With groups equal to h each channel has its own filter of width 7. Padding 3 on both
        // sides gives P + 6 - 6 = P frames, so the residual add below still fits.
        auto c = w.op("conv", {{"x", xt}, {"weight", dw}, {"strides", w.ints({1})}, {"pad_type", w.string("custom")},
                               {"pad", w.ints({3, 3})}, {"dilations", w.ints({1})}, {"groups", w.scalarInt(static_cast<std::int32_t>(h))}},
                      "fp32", {1, h, -1});
        auto ct = w.op("transpose", {{"x", c}, {"perm", w.ints({0, 2, 1})}}, "fp32", {1, -1, h});
        // Widens to 4h, applies relu and narrows back to h, the width the residual add needs.
        auto w1 = w.constant(p + "w1", "fp32", {4 * h, h}, randomValues(static_cast<std::size_t>(4 * h * h), seed + 1, s));
        auto b1 = w.constant(p + "b1", "fp32", {4 * h}, std::vector<float>(static_cast<std::size_t>(4 * h), 0.0f));
        auto y = w.op("linear", {{"x", ct}, {"weight", w1}, {"bias", b1}}, "fp32", {1, -1, 4 * h});
        y = w.op("relu", {{"x", y}}, "fp32", {1, -1, 4 * h});
        auto w2 = w.constant(p + "w2", "fp32", {h, 4 * h}, randomValues(static_cast<std::size_t>(4 * h * h), seed + 2, s / 2));
        auto b2 = w.constant(p + "b2", "fp32", {h}, std::vector<float>(static_cast<std::size_t>(h), 0.0f));
        y = w.op("linear", {{"x", y}, {"weight", w2}, {"bias", b2}}, "fp32", {1, -1, h});
        x = w.op("add", {{"x", x}, {"y", y}}, "fp32", {1, -1, h});
        // Cross-attention onto the text.
        auto a = w.op("scaled_dot_product_attention", {{"query", x}, {"key", kv}, {"value", kv}}, "fp32", {1, -1, h});
        // The attention returns one row per query frame, [1, P, h], so it adds onto x whatever the
        // text length is.
        x = w.op("add", {{"x", x}, {"y", a}}, "fp32", {1, -1, h});
    }
    return x;
}

}  // namespace

fs::path writeSupertonic3DurationPredictor(const fs::path& bundle, const Supertonic3ModelOptions& o) {
    ModelWriter w;
    auto t = textInputs(w);
    auto style = w.input("style_dp", "fp32", {1, 8, 16});
    // Sums the mask, which for a mask of ones and zeros is the number of used text positions. With
    // 10 of them and 0.05 seconds per position the duration is 0.5.
    auto count = w.op("reduce_sum", {{"x", t.mask}, {"axes", w.ints({1, 2})}, {"keep_dims", w.boolean(false)}}, "fp32", {1});
    auto styleMean = w.op("reduce_mean", {{"x", style}, {"axes", w.ints({1, 2})}, {"keep_dims", w.boolean(false)}}, "fp32", {1});
    // Ties the style input into the graph without changing the result, as long as the style values
    // are finite.
    auto styleZero = w.op("mul", {{"x", styleMean}, {"y", w.scalar(0)}}, "fp32", {1});
    MilValue d;
    if (o.fixedDuration) {
        // Multiplying the count by zero keeps the mask connected and the shape at [1] while the
        // constant alone sets the duration.
        auto zero = w.op("mul", {{"x", count}, {"y", w.scalar(0)}}, "fp32", {1});
        d = w.op("add", {{"x", zero}, {"y", w.scalar(*o.fixedDuration)}}, "fp32", {1});
    } else {
        d = w.op("mul", {{"x", count}, {"y", w.scalar(o.secondsPerPosition)}}, "fp32", {1});
    }
    w.output(w.op("add", {{"x", d}, {"y", styleZero}}, "fp32", {1}, "duration"));
    (void)t.ids;
    return w.write(bundle);
}

fs::path writeSupertonic3TextEncoder(const fs::path& bundle, const Supertonic3ModelOptions& o) {
    (void)o;
    ModelWriter w;
    auto t = textInputs(w);
    auto style = w.input("style_ttl", "fp32", {1, 50, 256});
    auto ones = w.constant("ones", "fp32", {1, kEmb, 1}, std::vector<float>(kEmb, 1.0f));
    auto styleMean = w.op("reduce_mean", {{"x", style}, {"axes", w.ints({1, 2})}, {"keep_dims", w.boolean(true)}}, "fp32", {1, 1, 1});
    // Adds zero times the style mean, so the column stays all ones for finite styles while the
    // output still depends on style_ttl.
    auto onesStyled = w.op("add", {{"x", ones}, {"y", w.op("mul", {{"x", styleMean}, {"y", w.scalar(0)}}, "fp32", {1, 1, 1})}},
                           "fp32", {1, kEmb, 1});
    // Broadcasting [1, 1, 128] against [1, 256, 1] copies the mask into all 256 channels: a used
    // position becomes a column of ones, a padded one a column of zeros.
    w.output(w.op("mul", {{"x", t.mask}, {"y", onesStyled}}, "fp32", {1, kEmb, kText}, "text_emb"));
    (void)t.ids;
    return w.write(bundle);
}

fs::path writeSupertonic3VectorEstimator(const fs::path& bundle, const Supertonic3ModelOptions& o, std::int64_t bucket,
                                         bool int4) {
    // The blockwise constant used for int4 and the attention op used by the blocks both belong to
    // the iOS 18 op set, so either option raises the target.
    ModelWriter w(int4 || o.layers > 0 ? "ios18" : "ios17");
    const std::int64_t C = o.channels;
    const std::int64_t P = bucket > 0 ? bucket : -1;
    auto noisy = w.input("noisy_latent", "fp32", {1, C, P});
    auto emb = w.input("text_emb", "fp32", {1, kEmb, kText});
    auto style = w.input("style_ttl", "fp32", {1, 50, 256});
    auto mask = w.input("latent_mask", "fp32", {1, 1, P});
    auto textMask = w.input("text_mask", "fp32", {1, 1, kText});
    auto step = w.input("current_step", "fp32", {1});
    auto total = w.input("total_step", "fp32", {1});
    // Bucket models have a numeric frame axis and need no range; the flexible model must declare
    // one for both inputs that carry frames.
    if (bucket == 0) {
        w.rangeDims("noisy_latent", {{1, 1}, {C, C}, {1, kMaxFrames}});
        w.rangeDims("latent_mask", {{1, 1}, {1, 1}, {1, kMaxFrames}});
    }
    (void)style;
    (void)textMask;
    (void)step;
    (void)total;
    // factor = 1 + weight x (frames whose mask is 0), shaped [1, 1, 1].
    auto inverse = w.op("sub", {{"x", w.scalar(1)}, {"y", mask}}, "fp32", {1, 1, P});
    // Counts the padded frames so that padding shows in the output. With 5 frames, 3 of them used,
    // and a weight of 0.5, zeros is 2 and factor is 2, so each used frame gains 2 and each padded
    // one gains 0.
    auto zeros = w.op("reduce_sum", {{"x", inverse}, {"axes", w.ints({2})}, {"keep_dims", w.boolean(true)}}, "fp32", {1, 1, 1});
    auto scaled = w.op("mul", {{"x", zeros}, {"y", w.scalar(o.zeroColumnWeight)}}, "fp32", {1, 1, 1});
    auto factor = w.op("add", {{"x", scaled}, {"y", w.scalar(1)}}, "fp32", {1, 1, 1});
    auto added = w.op("mul", {{"x", mask}, {"y", factor}}, "fp32", {1, 1, P});
    MilValue result = w.op("add", {{"x", noisy}, {"y", added}}, "fp32", {1, C, P});
    if (int4) {
        // A compressed constant, dequantised at load; its scale makes it zero.
        std::vector<std::int32_t> q(static_cast<std::size_t>(C));
        // Cycles through -7 to 7, which fits the signed 4-bit range: index 0 gives -7, index 14
        // gives 7 and index 15 starts over at -7.
        for (std::size_t i = 0; i < q.size(); ++i) q[i] = static_cast<std::int32_t>(i % 15) - 7;
        auto data = w.blobConstant("q_data", "int4", {1, C, 1}, packBits(q, 4));
        // Written as raw text, so no MilValue comes back. The one built by hand below must repeat
        // this name, type and shape exactly.
        w.statement("tensor<fp32, [1, " + std::to_string(C) +
                    ", 1]> q_w = constexpr_blockwise_shift_scale(data = " + data.name +
                    ", scale = tensor<fp32, [1, 1, 1]>([[[0]]]))[name = tensor<string, []>(\"q_w\")];");
        result = w.op("add", {{"x", result}, {"y", MilValue{"q_w", "fp32", {1, C, 1}}}}, "fp32", {1, C, P});
    }
    if (o.layers > 0) {
        const std::int64_t h = o.hidden;
        // The blocks expect frames on axis 1 and features on axis 2, so the latent is turned here
        // and turned back after the output projection.
        auto xt = w.op("transpose", {{"x", noisy}, {"perm", w.ints({0, 2, 1})}}, "fp32", {1, P, C});
        auto inW = w.constant("in_w", "fp32", {h, C}, randomValues(static_cast<std::size_t>(h * C), 3, 1.0f / 12));
        auto x = w.op("linear", {{"x", xt}, {"weight", inW}}, "fp32", {1, P, h});
        x = estimatorBlocks(w, x, emb, o);
        auto outW = w.constant("out_w", "fp32", {C, h}, randomValues(static_cast<std::size_t>(h * C), 5, 1.0f / 16));
        auto y = w.op("linear", {{"x", x}, {"weight", outW}}, "fp32", {1, P, C});
        auto yt = w.op("transpose", {{"x", y}, {"perm", w.ints({0, 2, 1})}}, "fp32", {1, C, P});
        // Scaled down so that the blocks do real work and still affect the output, while the
        // result stays close to the predictable mask sum.
        auto small = w.op("mul", {{"x", yt}, {"y", w.scalar(1e-3f)}}, "fp32", {1, C, P});
        result = w.op("add", {{"x", result}, {"y", small}}, "fp32", {1, C, P});
    }
    // Gives the output its name at one place, whichever of the optional branches produced the last
    // result.
    w.output(w.op("identity", {{"x", result}}, "fp32", {1, C, P}, "denoised_latent"));
    return w.write(bundle);
}

fs::path writeSupertonic3Vocoder(const fs::path& bundle, const Supertonic3ModelOptions& o) {
    ModelWriter w;
    const std::int64_t C = o.channels;
    auto latent = w.input("latent", "fp32", {1, C, -1});
    w.rangeDims("latent", {{1, 1}, {C, C}, {1, kMaxFrames}});
    auto mean = w.op("reduce_mean", {{"x", latent}, {"axes", w.ints({1})}, {"keep_dims", w.boolean(true)}}, "fp32", {1, 1, -1});
    // Makes each sample depend on the latent's length, padding included. With 10 frames and a
    // weight of 0.01, 0.1 is added everywhere. The length is read from the runtime shape because
    // the axis is flexible.
    if (o.vocoderFrameWeight != 0) {
        auto shape = w.op("shape", {{"x", latent}}, "int32", {3});
        auto frames = w.op("gather", {{"x", shape}, {"indices", w.scalarInt(2)}, {"axis", w.scalarInt(0)}}, "int32", {});
        auto ff = w.op("cast", {{"x", frames}, {"dtype", w.string("fp32")}}, "fp32", {});
        auto add = w.op("mul", {{"x", ff}, {"y", w.scalar(o.vocoderFrameWeight)}}, "fp32", {});
        mean = w.op("add", {{"x", mean}, {"y", add}}, "fp32", {1, 1, -1});
    }
    // Frames have to be rows before the tile so that copies stay adjacent: frames a, b with 3
    // samples each give a, a, a, b, b, b.
    auto t = w.op("transpose", {{"x", mean}, {"perm", w.ints({0, 2, 1})}}, "fp32", {1, -1, 1});
    auto tiled = w.op("tile", {{"x", t}, {"reps", w.ints({1, 1, static_cast<std::int32_t>(o.samplesPerFrame)})}}, "fp32",
                      {1, -1, o.samplesPerFrame});
    w.output(w.op("reshape", {{"x", tiled}, {"shape", w.ints({1, -1})}}, "fp32", {1, -1}, "wav"));
    return w.write(bundle);
}

std::string supertonic3VoiceStyleJson(int seed, std::vector<std::int64_t> ttlDims, std::vector<std::int64_t> dpDims) {
    auto component = [](const std::vector<std::int64_t>& dims, unsigned s) {
        nlohmann::json data = nlohmann::json::array();
        // Dimensions of rank 3 give rows and columns directly; any other rank gives a single row
        // of the last size, and an empty list an empty row. The dims are written out as passed, so
        // a file can declare a shape of the wrong rank.
        const std::int64_t rows = dims.size() == 3 ? dims[1] : 1;
        const std::int64_t cols = dims.size() == 3 ? dims[2] : (dims.empty() ? 0 : dims.back());
        const auto values = randomValues(static_cast<std::size_t>(rows * cols), s, 0.5f);
        nlohmann::json outer = nlohmann::json::array();
        for (std::int64_t r = 0; r < rows; ++r) {
            nlohmann::json row = nlohmann::json::array();
            for (std::int64_t c = 0; c < cols; ++c) row.push_back(values[static_cast<std::size_t>(r * cols + c)]);
            outer.push_back(row);
        }
        data.push_back(outer);
        return nlohmann::json{{"data", data}, {"dims", dims}, {"type", "float32"}};
    };
    // The offset of 1000 separates the two parts: seed 1 uses 1 for style_ttl and 1001 for
    // style_dp.
    nlohmann::json root = {{"style_ttl", component(ttlDims, static_cast<unsigned>(seed))},
                           {"style_dp", component(dpDims, static_cast<unsigned>(seed) + 1000u)}};
    return root.dump();
}

// Entry i holds the value i, so each code point maps to itself: 3 entries give [0,1,2] and 0
// entries give [].
std::string supertonic3IndexerJson(std::int64_t entries) {
    std::string s = "[";
    for (std::int64_t i = 0; i < entries; ++i) s += (i ? "," : "") + std::to_string(i);
    return s + "]";
}

void writeSupertonic3Repository(const fs::path& repo, const Supertonic3ModelOptions& o) {
    fs::create_directories(repo);
    writeSupertonic3DurationPredictor(repo / "DurationPredictor.mlmodelc", o);
    writeSupertonic3TextEncoder(repo / "TextEncoder.mlmodelc", o);
    writeSupertonic3Vocoder(repo / "Vocoder.mlmodelc", o);
    writeSupertonic3VectorEstimator(repo / "VectorEstimator.mlmodelc", o);
    // Takes the same arguments as the plain estimator above, so the two bundles compute the same
    // thing and differ only in their path.
    writeSupertonic3VectorEstimator(repo / "VectorEstimatorVariants" / "VectorEstimator_int8.mlmodelc", o);
    for (std::int64_t bucket : {128, 256, 512})
        writeSupertonic3VectorEstimator(
            repo / "VectorEstimatorVariants" / ("VectorEstimator_L" + std::to_string(bucket) + "_int4.mlmodelc"), o, bucket,
            true);
    // Left out entirely when the option is unset, whereas the indexer below falls back to a
    // generated one.
    if (o.ttsJson) writeFile(repo / "tts.json", *o.ttsJson);
    writeFile(repo / "unicode_indexer.json", o.indexerJson ? *o.indexerJson : supertonic3IndexerJson());
    writeFile(repo / "voice_styles" / "M1.json", supertonic3VoiceStyleJson(1));
}

void serveSupertonic3Repository(FakeHub& hub, const Supertonic3ModelOptions& o) {
    TempDirectory tmp;
    writeSupertonic3Repository(tmp.path(), o);
    // A bundle is a directory, so the walk descends into it and adds its regular files one by one.
    // Names are relative to the temporary root with forward slashes, and the contents are read
    // while that folder still exists.
    for (const auto& entry : fs::recursive_directory_iterator(tmp.path())) {
        if (!entry.is_regular_file()) continue;
        hub.addFile(kSupertonic3Repo, fs::relative(entry.path(), tmp.path()).generic_string(), readFile(entry.path()));
    }
}

}  // namespace testsupport
