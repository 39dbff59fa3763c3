/*
 * Writes a miniature streaming speech recogniser whose output follows a script, so that tests can
 * predict its tokens. The encoder turns the strongest mel band of a sampled column into a script
 * row number and carries it in channel 0. The joint model, or the fused decoder and joint, uses
 * that row and the fed token to pick logits from a table. The set is written to one folder, which
 * can then be published to a fake hub.
 */
#include "tests/support/NemotronModels.hpp"

#include <algorithm>

#include "tests/support/ModelWriter.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/ModelNames.hpp"

namespace testsupport {

namespace fs = std::filesystem;
namespace names = zuruduve::ModelNames::NemotronStreaming;

namespace {

constexpr int kLogits = NemotronModels::vocabSize + 1;

std::int32_t i32(std::int64_t v) { return static_cast<std::int32_t>(v); }

RnntStepModelSpec stepSpec() {
    RnntStepModelSpec spec;
    spec.encoderHidden = NemotronModels::encoderDim;
    spec.decoderWidth = NemotronModels::decoderHidden;
    spec.stateShape = {2, 1, NemotronModels::decoderHidden};
    spec.tokenInput = "token";
    spec.tokenLengthInput = "token_length";
    spec.decoderOutput = "decoder_out";
    return spec;
}

// "logits" [1, 1, 1, 9] of (row, fed token), both [1] fp32.
MilValue logitsOf(ModelWriter& w, const MilValue& row, const MilValue& fed, const NemotronModels::Options& o) {
    // The table is flat, with one entry of 9 logits per pair of row and fed token: row 2 and token
    // 3 use entry 2 * 9 + 3 = 21, which starts at float 189.
    const auto table = o.script.table();
    const int rows = o.script.rows();
    std::vector<float> logits(static_cast<std::size_t>(rows * kLogits * kLogits), 0.0f);
    for (int r = 0; r < rows; ++r)
        for (int f = 0; f < kLogits; ++f) {
            float* entry = logits.data() + static_cast<std::size_t>((r * kLogits + f) * kLogits);
            // Explicit logits replace the script for the whole row, whatever token was fed. A
            // short list leaves the remaining logits zero and a long one is cut at kLogits.
            if (const auto it = o.rowLogits.find(r); it != o.rowLogits.end()) {
                std::copy_n(it->second.begin(), std::min<std::size_t>(it->second.size(), kLogits), entry);
                continue;
            }
            // The script's table has its own stride, so the script's blank id plus one has to
            // equal kLogits. A token outside 0 to 8 leaves the entry all zero.
            const int token = table[static_cast<std::size_t>(r * (o.script.blankId() + 1) + f)];
            if (token >= 0 && token < kLogits) entry[token] = 1.0f;
        }
    // Repeats the index sum inside the model, in fp32 because both inputs are; gather needs the
    // cast to int32. The multiplier must match the layout of the table filled above.
    auto base = w.op("mul", {{"x", row}, {"y", w.floats({static_cast<float>(kLogits)})}}, "fp32", {1});
    auto at = w.op("add", {{"x", base}, {"y", fed}}, "fp32", {1});
    auto index = w.op("cast", {{"x", at}, {"dtype", w.string("int32")}}, "int32", {1});
    auto picked = w.op("gather", {{"x", w.constant("logit_table", "fp32", {rows * kLogits, kLogits}, logits)},
                                  {"indices", index}, {"axis", w.scalarInt(0)}},
                       "fp32", {1, kLogits});
    return w.op("reshape", {{"x", picked}, {"shape", w.ints({1, 1, 1, kLogits})}}, "fp32", {1, 1, 1, kLogits},
                "logits");
}

}  // namespace

fs::path NemotronModels::writeEncoder(const fs::path& file, const Options& o) {
    const std::int64_t T = o.encoderFrames, D = encoderDim, total = o.totalMelFrames();
    std::vector<std::int32_t> columns;
    // Encoder frame t looks at one mel column, 8 columns per frame after the pre-encode cache;
    // frame 2 reads column preEncodeCache + 16. The clamp keeps the index inside the input when
    // the last frames would pass its end.
    for (std::int64_t t = 0; t < T; ++t) columns.push_back(i32(std::min<std::int64_t>(preEncodeCache + 8 * t, total - 1)));

    ModelWriter w;
    auto mel = w.input("mel", "fp32", {1, 128, total});
    w.input("mel_length", "int32", {1});
    auto channel = w.input("cache_channel", "fp32", {1, 2, 4, 8});
    auto time = w.input("cache_time", "fp32", {1, 2, 8, 3});
    auto len = w.input("cache_len", "int32", {1});

    auto picked = w.op("gather", {{"x", mel}, {"indices", w.ints(columns)}, {"axis", w.scalarInt(2)}}, "fp32", {1, 128, T});
    auto band = w.op("reduce_argmax", {{"x", picked}, {"axis", w.scalarInt(1)}, {"keep_dims", w.boolean(false)}}, "int32",
                     {1, T});
    // All bands in a block of melRowBands select the same script row, so the peak may shift within
    // its block without changing the result.
    auto row = w.op("floor_div", {{"x", band}, {"y", w.ints({StreamingAsrModels::melRowBands})}}, "int32", {1, T});
    auto rowF = w.op("cast", {{"x", row}, {"dtype", w.string("fp32")}}, "fp32", {1, T});
    auto rows = w.op("reshape", {{"x", rowF}, {"shape", w.ints({1, 1, i32(T)})}}, "fp32", {1, 1, T});
    // Channel 0 holds the row, D - 2 channels are zero and the last is 1, so a frame for row 0
    // still differs from the all-zero output that zeroEncoder gives.
    auto pad = w.constant("enc_pad", "fp32", {1, D - 2, T}, std::vector<float>(static_cast<std::size_t>((D - 2) * T), 0.0f));
    auto ones = w.constant("enc_ones", "fp32", {1, 1, T}, std::vector<float>(static_cast<std::size_t>(T), 1.0f));
    auto encoded = w.op("concat", {{"values", std::vector<MilValue>{rows, pad, ones}}, {"axis", w.scalarInt(1)},
                                   {"interleave", w.boolean(false)}},
                        "fp32", {1, D, T}, o.zeroEncoder ? "" : "encoded");
    if (o.zeroEncoder) encoded = w.op("mul", {{"x", encoded}, {"y", w.scalar(0.0f)}}, "fp32", {1, D, T}, "encoded");
    if (o.encodedOutput) w.output(encoded);
    // Each run adds 1 to the caches, so state carried from zeros through three runs reads 3, and a
    // reset shows in the values.
    w.output(w.op("add", {{"x", channel}, {"y", w.scalar(1.0f)}}, "fp32", {1, 2, 4, 8}, "cache_channel_out"));
    w.output(w.op("add", {{"x", time}, {"y", w.scalar(1.0f)}}, "fp32", {1, 2, 8, 3}, "cache_time_out"));
    if (o.cacheLenOutput) w.output(w.op("add", {{"x", len}, {"y", w.ints({1})}}, "int32", {1}, "cache_len_out"));
    return w.write(file);
}

std::string NemotronModels::metadataJson(const Options& o) {
    // The cache shapes and the layer count are literals and have to stay in step with the inputs
    // in writeEncoder and the state shape in stepSpec.
    return "{\"sample_rate\": 16000, \"mel_features\": 128, \"chunk_mel_frames\": " +
           std::to_string(o.chunkMelFrames) + ", \"chunk_ms\": " + std::to_string(o.chunkMs) +
           ", \"pre_encode_cache\": " + std::to_string(preEncodeCache) + ", \"total_mel_frames\": " +
           std::to_string(o.totalMelFrames()) + ", \"vocab_size\": " + std::to_string(vocabSize) +
           ", \"blank_idx\": " + std::to_string(blankId) + ", \"encoder_dim\": " + std::to_string(encoderDim) +
           ", \"decoder_hidden\": " + std::to_string(decoderHidden) +
           ", \"decoder_layers\": 2, \"cache_channel_shape\": [1, 2, 4, 8], \"cache_time_shape\": [1, 2, 8, 3]}";
}

fs::path NemotronModels::writeSet(const fs::path& folder, const Options& o) {
    fs::create_directories(folder);
    writeEncoder(folder / names::encoderInt8File, o);
    const RnntStepModelSpec spec = stepSpec();
    StreamingAsrModels::writeDecoder(folder / names::decoderFile, spec, o.script);
    {
        ModelWriter w;
        auto enc = w.input("encoder", "fp32", {1, encoderDim, 1});
        auto dec = w.input("decoder", "fp32", {1, decoderHidden, 1});
        w.output(logitsOf(w, StreamingAsrModels::firstChannel(w, enc, encoderDim), StreamingAsrModels::firstChannel(w, dec, decoderHidden), o));
        w.write(folder / names::jointFile);
    }
    if (o.fused) {
        ModelWriter w;
        auto token = w.input("token", "int32", {1, 1});
        w.input("token_length", "int32", {1});
        auto h = w.input("h_in", "fp32", spec.stateShape);
        auto c = w.input("c_in", "fp32", spec.stateShape);
        auto enc = w.input("encoder", "fp32", {1, encoderDim, 1});
        // The fused model gets the token itself instead of a decoder output, so it is cast to the
        // fp32 that logitsOf takes; the same table then serves both variants.
        auto fed = w.op("cast", {{"x", token}, {"dtype", w.string("fp32")}}, "fp32", {1, 1});
        auto last = w.op("reshape", {{"x", fed}, {"shape", w.ints({1})}}, "fp32", {1});
        w.output(logitsOf(w, StreamingAsrModels::firstChannel(w, enc, encoderDim), last, o));
        auto fed3 = w.op("reshape", {{"x", fed}, {"shape", w.ints({1, 1, 1})}}, "fp32", {1, 1, 1});
        auto [hOut, cOut] = StreamingAsrModels::stateOutputs(w, h, c, fed3, spec);
        w.output(hOut);
        w.output(cOut);
        w.write(folder / names::decoderJointFile);
    }
    {
        // The catalog lists it; the recogniser computes its own mel features.
        ModelWriter w;
        auto audio = w.input("audio_signal", "fp32", {1, 16});
        w.output(w.op("add", {{"x", audio}, {"y", w.scalar(0.0f)}}, "fp32", {1, 16}, "mel"));
        w.write(folder / names::preprocessorFile);
    }
    StreamingAsrModels::writeVocabulary(folder / names::tokenizer, blankId + 1, {{blankId, "<blank>"}});
    if (o.metadata) writeFile(folder / names::metadata, metadataJson(o));
    return folder;
}

void NemotronModels::publish(FakeHub& hub, zuruduve::NemotronChunkSize chunkSize, const fs::path& folder) {
    StreamingAsrModels::publishFolder(hub, chunkSize.repo(), folder);
}

std::vector<float> NemotronModels::audio(const std::vector<int>& rows, std::int64_t totalSamples) {
    // The chunk size is fixed to ms1280 here, independent of the chunk length set in Options.
    return StreamingAsrModels::eouAudio(zuruduve::StreamingChunkSize::ms1280, rows, totalSamples);
}

}  // namespace testsupport
