/*
 * Builds a tiny multilingual streaming set whose transcript is fixed in advance by a script. The
 * encoder turns each loud 80 ms slot into a row number, counted on through cache_len from chunk to
 * chunk, and the step models look up the token for that row and the last fed token. Row and prompt
 * id travel in channels 0 and 1 of the encoder output, so every step model reads channel 0.
 * writeSet puts the chosen models in one folder, and audio makes the matching samples.
 */
#include "tests/support/NemotronMultilingualModels.hpp"

#include <cmath>

#include "tests/support/ModelWriter.hpp"
#include "tests/support/PackageWriter.hpp"
#include "tests/support/TempDirectory.hpp"

namespace testsupport {

namespace fs = std::filesystem;
using M = NemotronMultilingualModels;

namespace {

constexpr std::int64_t kProj = 640;
const std::vector<std::int64_t> kState{M::layers, 1, M::hidden};
const std::vector<std::int64_t> kChannel{1, 2, 4, 8};
const std::vector<std::int64_t> kTime{1, 2, 8, 3};

// Braced lists of 32-bit integers refuse a 64-bit variable such as K without an explicit cast.
std::int32_t i32(std::int64_t v) { return static_cast<std::int32_t>(v); }

// One-hot rows of the script: entry (row × (blank + 1) + fed) holds a 1 at its token.
std::vector<float> logitTable(const RnntStepScript& script) {
    const auto table = script.table();
    std::vector<float> logits(table.size() * M::logitCount, 0.0f);
    // Row 1 with fed token 10 is entry 1 × 11 + 10 = 21; if its token is 4, logits[21 × 11 + 4] =
    // logits[235] becomes 1. A token outside the columns leaves the entry all zero.
    for (std::size_t i = 0; i < table.size(); ++i)
        if (table[i] >= 0 && table[i] < M::logitCount) logits[i * M::logitCount + static_cast<std::size_t>(table[i])] = 1.0f;
    return logits;
}

// "logits" [1, K, 1, 11] for rows [K] and the fed token [1], both fp32.
MilValue logitsOf(ModelWriter& w, const MilValue& rows, const MilValue& fed, std::int64_t K, const RnntStepScript& script,
                  const char* name = "logits") {
    const std::int64_t entries = static_cast<std::int64_t>(script.table().size());
    auto base = w.op("mul", {{"x", rows}, {"y", w.floats({static_cast<float>(script.blankId() + 1)})}}, "fp32", {K});
    // The single fed token broadcasts over all K rows: rows 2 and 0 with fed token 10 give entries
    // 32 and 10, and gather then returns one line of scores for each.
    auto at = w.op("add", {{"x", base}, {"y", fed}}, "fp32", {K});
    auto index = w.op("cast", {{"x", at}, {"dtype", w.string("int32")}}, "int32", {K});
    auto picked = w.op("gather", {{"x", w.constant("logit_table", "fp32", {entries, M::logitCount}, logitTable(script))},
                                  {"indices", index}, {"axis", w.scalarInt(0)}},
                       "fp32", {K, M::logitCount});
    return w.op("reshape", {{"x", picked}, {"shape", w.ints({1, i32(K), 1, M::logitCount})}}, "fp32",
                {1, K, 1, M::logitCount}, name);
}

// The fed token of "token" [1, 1] Int32 as [1] fp32 and [1, 1, 1] fp32.
std::pair<MilValue, MilValue> fedToken(ModelWriter& w, const MilValue& token) {
    auto fed = w.op("cast", {{"x", token}, {"dtype", w.string("fp32")}}, "fp32", {1, 1});
    return {w.op("reshape", {{"x", fed}, {"shape", w.ints({1})}}, "fp32", {1}),
            w.op("reshape", {{"x", fed}, {"shape", w.ints({1, 1, 1})}}, "fp32", {1, 1, 1})};
}

}  // namespace

// The separate decoder and the fused models both take their state shape and names from here, so
// their states stay interchangeable in form.
RnntStepModelSpec M::stepSpec() {
    RnntStepModelSpec spec;
    spec.encoderHidden = M::encoderDim;
    spec.decoderWidth = M::hidden;
    spec.stateShape = kState;
    spec.tokenInput = "token";
    spec.tokenLengthInput = "token_length";
    spec.decoderOutput = "decoder_out";
    return spec;
}


// This is the parsed counterpart of metadataJson, and the two must be changed together. The JSON
// text holds plain literals, so changing a constant of the class alters this result but not the
// file.
zuruduve::NemotronMultilingualStreamingConfig M::config() {
    zuruduve::NemotronMultilingualStreamingConfig c;
    c.melFeatures = melFeatures;
    c.chunkMelFrames = chunkMelFrames;
    // One mel frame covers 10 ms, so 16 frames make the 160 ms chunk.
    c.chunkMs = chunkMelFrames * 10;
    c.preEncodeCache = preEncodeCache;
    c.totalMelFrames = totalMelFrames;
    c.vocabSize = vocabSize;
    c.blankIdx = blankId;
    c.encoderDim = encoderDim;
    c.decoderHidden = hidden;
    c.decoderLayers = layers;
    c.cacheChannelShape = kChannel;
    c.cacheTimeShape = kTime;
    c.numPrompts = 128;
    c.defaultPromptId = 101;
    c.promptDictionary = {{"auto", 101}, {"de", 3}, {"en", 4}};
    c.langTagTokenIds = {deTag, enTag};
    return c;
}

std::string M::metadataJson() {
    return "{\"sample_rate\": 16000, \"mel_features\": 16, \"chunk_mel_frames\": 16, \"chunk_ms\": 160, "
           "\"pre_encode_cache\": 9, \"total_mel_frames\": 25, \"vocab_size\": 10, \"blank_idx\": 10, "
           "\"encoder_dim\": 8, \"decoder_hidden\": 640, \"decoder_layers\": 2, \"cache_channel_shape\": [1, 2, 4, 8], "
           "\"cache_time_shape\": [1, 2, 8, 3], \"num_prompts\": 128, \"default_prompt_id\": 101, "
           "\"prompt_dictionary\": {\"auto\": 101, \"de\": 3, \"en\": 4}, \"lang_tag_token_ids\": [7, 8]}";
}

void M::writeTokenizer(const fs::path& file) {
    // The size is blankId + 1 because ids start at 0 and the blank is the last one. The two
    // language tags and the blank get fixed texts.
    StreamingAsrModels::writeVocabulary(file, blankId + 1, {{deTag, "<de>"}, {enTag, "<en>"}, {blankId, "<blank>"}});
}

fs::path M::writeEncoder(const fs::path& folder, const Options& o) {
    const std::int64_t T = encoderFrames, D = encoderDim;
    // Core ML state inputs exist only from the iOS 18 operation set on, so the stateful form has
    // to ask for it.
    ModelWriter w(o.stateful ? "ios18" : "ios17");
    auto mel = w.input("mel", "fp32", {1, melFeatures, totalMelFrames});
    w.input("mel_length", "int32", {1});
    MilValue channel, time;
    if (o.stateful) {
        channel = w.stateInput("cache_channel", "fp32", kChannel);
        time = w.stateInput("cache_time", "fp32", kTime);
    } else {
        channel = w.input("cache_channel", "fp32", kChannel);
        time = w.input("cache_time", "fp32", kTime);
    }
    auto len = w.input("cache_len", "int32", {1});
    auto prompt = w.input("prompt_id", "int32", {1});

    // Loudness in the middle of each frame's 80 ms slot.
    std::vector<std::int32_t> columns;
    // Skips the 9 cached columns, then takes the fifth of each slot's 8: frame 0 reads column 13
    // and frame 1 column 21. A third frame would read column 29, past the 25 there are.
    for (std::int64_t t = 0; t < T; ++t) columns.push_back(i32(preEncodeCache + 4 + 8 * t));
    auto picked = w.op("gather", {{"x", mel}, {"indices", w.ints(columns)}, {"axis", w.scalarInt(2)}}, "fp32",
                       {1, melFeatures, T});
    auto peak = w.op("reduce_max", {{"x", picked}, {"axes", w.ints({1})}, {"keep_dims", w.boolean(false)}}, "fp32", {1, T});
    // One band above -8 is enough to make the frame loud, as the maximum runs over all bands.
    auto loudFlag = w.op("greater", {{"x", peak}, {"y", w.scalar(-8.0f)}}, "bool", {1, T});
    auto loud = w.op("cast", {{"x", loudFlag}, {"dtype", w.string("fp32")}}, "fp32", {1, T});
    auto lenF = w.op("cast", {{"x", len}, {"dtype", w.string("fp32")}}, "fp32", {1});
    std::vector<float> offsets;
    for (std::int64_t t = 0; t < T; ++t) offsets.push_back(static_cast<float>(t));
    // With cache_len 3, frames 0 and 1 get numbers 3 and 4. Counting has to start from 1, because
    // row 0 also stands for a quiet frame.
    auto index = w.op("add", {{"x", lenF}, {"y", w.floats(offsets)}}, "fp32", {T});  // 1 + frames since reset
    // A quiet frame multiplies its number by 0 and so lands on row 0, while its position still
    // counts for the frames after it.
    auto row = w.op("mul", {{"x", loud}, {"y", index}}, "fp32", {1, T});
    // Keeps the row inside the script's table. In long audio, all loud frames past the end share
    // the last row.
    auto clamped = w.op("minimum", {{"x", row}, {"y", w.scalar(static_cast<float>(rows - 1))}}, "fp32", {1, T});
    auto rows3 = w.op("reshape", {{"x", clamped}, {"shape", w.ints({1, 1, i32(T)})}}, "fp32", {1, 1, T});
    auto promptF = w.op("cast", {{"x", prompt}, {"dtype", w.string("fp32")}}, "fp32", {1});
    // Repeats the prompt id in channel 1 of every frame, so the output shows which prompt the
    // encoder was given.
    auto prompt3 = w.op("tile", {{"x", w.op("reshape", {{"x", promptF}, {"shape", w.ints({1, 1, 1})}}, "fp32", {1, 1, 1})},
                                 {"reps", w.ints({1, 1, i32(T)})}},
                        "fp32", {1, 1, T});
    auto pad = w.constant("enc_pad", "fp32", {1, D - 2, T}, std::vector<float>(static_cast<std::size_t>((D - 2) * T), 0.0f));
    w.output(w.op("concat", {{"values", std::vector<MilValue>{rows3, prompt3, pad}}, {"axis", w.scalarInt(1)},
                             {"interleave", w.boolean(false)}},
                  "fp32", {1, D, T}, "encoded"));
    if (o.encoderProj) {
        // The projected output carries the same two values, only padded to 640 and then transposed
        // to put frames before features. Row and prompt id thus become features 0 and 1 of each
        // frame.
        auto projPad = w.constant("proj_pad", "fp32", {1, kProj - 2, T},
                                  std::vector<float>(static_cast<std::size_t>((kProj - 2) * T), 0.0f));
        auto wide = w.op("concat", {{"values", std::vector<MilValue>{rows3, prompt3, projPad}}, {"axis", w.scalarInt(1)},
                                    {"interleave", w.boolean(false)}},
                         "fp32", {1, kProj, T});
        if (o.encoderProjFp16) {
            // Half precision holds whole numbers up to 2048 exactly, so a prompt id such as 101
            // survives the cast.
            auto t = w.op("transpose", {{"x", wide}, {"perm", w.ints({0, 2, 1})}}, "fp32", {1, T, kProj});
            w.output(w.op("cast", {{"x", t}, {"dtype", w.string("fp16")}}, "fp16", {1, T, kProj}, "encoder_proj"));
        } else {
            w.output(w.op("transpose", {{"x", wide}, {"perm", w.ints({0, 2, 1})}}, "fp32", {1, T, kProj}, "encoder_proj"));
        }
    }
    if (o.stateful) {
        // Each run adds 1 to the caches, here inside the model's state and in the other branch
        // through outputs that the caller must feed back. Either way their values tell how many
        // runs the cache has been through.
        auto oldChannel = w.op("read_state", {{"input", channel}}, "fp32", kChannel);
        w.opN("write_state", {{"data", w.op("add", {{"x", oldChannel}, {"y", w.scalar(1.0f)}}, "fp32", kChannel)},
                              {"input", channel}},
              {});
        auto oldTime = w.op("read_state", {{"input", time}}, "fp32", kTime);
        w.opN("write_state", {{"data", w.op("add", {{"x", oldTime}, {"y", w.scalar(1.0f)}}, "fp32", kTime)}, {"input", time}},
              {});
    } else {
        w.output(w.op("add", {{"x", channel}, {"y", w.scalar(1.0f)}}, "fp32", kChannel, "cache_channel_out"));
        w.output(w.op("add", {{"x", time}, {"y", w.scalar(1.0f)}}, "fp32", kTime, "cache_time_out"));
    }
    // Advancing by T makes the next chunk continue the numbering: 3 with two frames becomes 5.
    w.output(w.op("add", {{"x", len}, {"y", w.ints({i32(T)})}}, "int32", {1}, "cache_len_out"));
    return w.write(folder);
}

fs::path M::writeDecoder(const fs::path& folder, const Options& o) {
    return StreamingAsrModels::writeDecoder(folder, stepSpec(), o.script);
}

fs::path M::writeJoint(const fs::path& folder, const Options& o) {
    ModelWriter w;
    auto enc = w.input("encoder", "fp32", {1, encoderDim, 1});
    auto dec = w.input("decoder", "fp32", {1, hidden, 1});
    // With K = 1 the batched lookup yields the single-step shape [1, 1, 1, 11].
    w.output(logitsOf(w, StreamingAsrModels::firstChannel(w, enc, encoderDim),
                      StreamingAsrModels::firstChannel(w, dec, hidden), 1, o.script));
    return w.write(folder);
}

fs::path M::writeFused(const fs::path& folder, const std::string& kind, const Options& o) {
    ModelWriter w;
    auto token = w.input("token", "int32", {1, 1});
    w.input("token_length", "int32", {1});
    auto h = w.input("h_in", "fp32", kState);
    auto c = w.input("c_in", "fp32", kState);
    // The kind decides both ends of the model: this one reads a projected frame of width 640, and
    // the argmax kind returns a token id in place of logits. Any other name gets the plain encoder
    // input and logits.
    const bool projected = kind == "decoder_joint_noencproj";
    auto enc = projected ? w.input("encoder_proj", "fp32", {1, 1, kProj}) : w.input("encoder", "fp32", {1, encoderDim, 1});
    auto row = StreamingAsrModels::firstChannel(w, enc, projected ? kProj : encoderDim);
    auto [fed, fed3] = fedToken(w, token);
    if (kind == "decoder_joint_argmax")
        w.output(StreamingAsrModels::scriptedTokenId(w, row, fed, o.script));
    else
        w.output(logitsOf(w, row, fed, 1, o.script));
    auto [hOut, cOut] = StreamingAsrModels::stateOutputs(w, h, c, fed3, stepSpec());
    w.output(hOut);
    w.output(cOut);
    return w.write(folder);
}

fs::path M::writeJointBatched(const fs::path& folder, const Options& o) {
    const std::int64_t K = o.batchedK;
    ModelWriter w;
    auto proj = w.input("encoder_proj", "fp32", {1, K, kProj});
    auto dec = w.input("decoder", "fp32", {1, hidden, 1});
    // Feature 0 of each of the K projected frames is its row. One decoder output serves them all,
    // so the K answers hold only as long as the fed token stays the same.
    auto first = w.op("slice_by_index", {{"x", proj}, {"begin", w.ints({0, 0, 0})}, {"end", w.ints({1, i32(K), 1})}}, "fp32",
                      {1, K, 1});
    auto rowsK = w.op("reshape", {{"x", first}, {"shape", w.ints({i32(K)})}}, "fp32", {K});
    const MilValue decoded = StreamingAsrModels::firstChannel(w, dec, hidden);
    if (o.jointBatchedFp16) {
        // The wide result takes another name because the half precision cast below must be the one
        // called "logits".
        auto wide = logitsOf(w, rowsK, decoded, K, o.script, "logits_fp32");
        w.output(w.op("cast", {{"x", wide}, {"dtype", w.string("fp16")}}, "fp16", {1, K, 1, M::logitCount}, "logits"));
    } else {
        w.output(logitsOf(w, rowsK, decoded, K, o.script));
    }
    return w.write(folder);
}

// Unlike writeEncoder, this one just copies a corner of the mel input: the first encoderDim bands
// of the first encoderFrames columns. It has no script rows and no cache outputs, and its other
// inputs are declared but not read.
fs::path M::writeEncoderPackage(const fs::path& package) {
    using namespace spec;
    const std::vector<std::int64_t> melShape{1, melFeatures, totalMelFrames};
    const std::vector<std::int64_t> encodedShape{1, encoderDim, encoderFrames};
    const auto ints3 = tensorType(kInt32, {3});
    const std::string body = block(
        {
            constOp("begin", ints3, intsValue({3}, {0, 0, 0})),
            constOp("end", ints3, intsValue({3}, {1, encoderDim, encoderFrames})),
            op("slice_by_index", {{"x", "mel"}, {"begin", "begin"}, {"end", "end"}},
               {{"encoded", tensorType(kFloat32, encodedShape)}}),
        },
        {"encoded"});
    const std::string desc = description({arrayFeature("mel", kArrayFloat32, melShape),
                                          arrayFeature("mel_length", kArrayInt32, {1}),
                                          arrayFeature("cache_channel", kArrayFloat32, kChannel),
                                          arrayFeature("cache_time", kArrayFloat32, kTime),
                                          arrayFeature("cache_len", kArrayInt32, {1}),
                                          arrayFeature("prompt_id", kArrayInt32, {1})},
                                         {arrayFeature("encoded", kArrayFloat32, encodedShape)});
    const std::string fn = function({{"mel", tensorType(kFloat32, melShape)},
                                     {"mel_length", tensorType(kInt32, {1})},
                                     {"cache_channel", tensorType(kFloat32, kChannel)},
                                     {"cache_time", tensorType(kFloat32, kTime)},
                                     {"cache_len", tensorType(kInt32, {1})},
                                     {"prompt_id", tensorType(kInt32, {1})}},
                                    "CoreML7", body);
    return writePackage(package, modelSpec(8, desc, program({{"main", fn}})));
}

fs::path M::writeSet(const fs::path& folder, const Options& o) {
    // The folder must exist before the files go in. Metadata, tokenizer and encoder are written in
    // every case, the step models by flag. A flag that is off does not remove a model left there
    // earlier.
    fs::create_directories(folder);
    writeFile(folder / "metadata.json", metadataJson());
    writeTokenizer(folder / "tokenizer.json");
    writeEncoder(folder / "encoder.mlmodelc", o);
    if (o.decoder) writeDecoder(folder / "decoder.mlmodelc", o);
    if (o.joint) writeJoint(folder / "joint.mlmodelc", o);
    if (o.decoderJoint) writeFused(folder / "decoder_joint.mlmodelc", "decoder_joint", o);
    if (o.decoderJointArgmax) writeFused(folder / "decoder_joint_argmax.mlmodelc", "decoder_joint_argmax", o);
    if (o.decoderJointNoEncProj) writeFused(folder / "decoder_joint_noencproj.mlmodelc", "decoder_joint_noencproj", o);
    if (o.jointBatched) writeJointBatched(folder / "joint_noencproj_batched.mlmodelc", o);
    return folder;
}

// Each true entry becomes a slot of 1 kHz tone at amplitude 0.3 and each false one silence, so
// {false, true} is a quiet slot followed by a loud one. An empty list gives no samples.
std::vector<float> M::audio(const std::vector<bool>& loud) {
    std::vector<float> samples(loud.size() * slotSamples, 0.0f);
    // The phase restarts with each slot. A period is 16 samples and 80 ms at 16 kHz is 1280, or 80
    // whole periods, so neighbouring loud slots join without a jump.
    for (std::size_t n = 0; n < loud.size(); ++n)
        if (loud[n])
            for (std::size_t i = 0; i < slotSamples; ++i)
                samples[n * slotSamples + i] = 0.3f * static_cast<float>(std::sin(2.0 * M_PI * 1000.0 * static_cast<double>(i) / 16000.0));
    return samples;
}

}  // namespace testsupport
