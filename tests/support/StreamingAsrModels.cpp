/*
 * Writes tiny compiled recognition models whose results follow a script instead of learned
 * weights, with a vocabulary and test audio to match. A tone's frequency stands for a row; the
 * encoder recovers that row from the loudest mel band and puts it in channel 0, the decoder echoes
 * the fed token in its own channel 0, and the joint looks the pair up in a flattened table. The
 * models of a set must therefore share one spec and script. States and caches come back changed in
 * a known way, so that tests can follow them.
 */
#include "tests/support/StreamingAsrModels.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "tests/support/ModelWriter.hpp"
#include "tests/support/TempDirectory.hpp"
#include "zuruduve/Shared/AudioMelSpectrogram.hpp"

namespace testsupport {

namespace fs = std::filesystem;
using zuruduve::StreamingChunkSize;

namespace {

std::int32_t i32(std::int64_t v) { return static_cast<std::int32_t>(v); }

std::vector<std::int32_t> ints32(const std::vector<std::int64_t>& v) {
    std::vector<std::int32_t> out;
    for (auto x : v) out.push_back(i32(x));
    return out;
}

std::int64_t product(const std::vector<std::int64_t>& v) {
    std::int64_t n = 1;
    for (auto x : v) n *= x;
    return n;
}

// "decoder" [1, D, U]: channel 0 of the last step is the fed token (`token`
// [1, 1, 1] fp32), of earlier steps the blank.
MilValue decoderOutput(ModelWriter& w, const MilValue& token, const RnntStepModelSpec& spec, int blank) {
    const std::int64_t D = spec.decoderWidth, U = spec.decoderSteps;
    auto zeros = w.constant("dec_pad", "fp32", {1, D - 1, 1}, std::vector<float>(static_cast<std::size_t>(D - 1), 0.0f));
    // The feature name goes here only when this is the final result; with more steps the second
    // concat carries it.
    auto last = w.op("concat", {{"values", std::vector<MilValue>{token, zeros}}, {"axis", w.scalarInt(1)},
                                {"interleave", w.boolean(false)}},
                     "fp32", {1, D, 1}, U == 1 ? spec.decoderOutput : "");
    if (U == 1) return last;
    std::vector<float> earlier(static_cast<std::size_t>(D * (U - 1)), 0.0f);
    // The constant is row-major [1, D, U - 1], so its first U - 1 values are channel 0. With D =
    // 640 and U = 3, indices 0 and 1 of 1280 hold the blank.
    for (std::int64_t u = 0; u < U - 1; ++u) earlier[static_cast<std::size_t>(u)] = static_cast<float>(blank);
    auto head = w.constant("dec_earlier", "fp32", {1, D, U - 1}, earlier);
    return w.op("concat", {{"values", std::vector<MilValue>{head, last}}, {"axis", w.scalarInt(2)},
                           {"interleave", w.boolean(false)}},
                "fp32", {1, D, U}, spec.decoderOutput);
}


}  // namespace

// ---- Scripts -------------------------------------------------------------------

RnntStepScript& RnntStepScript::set(int row, int token) {
    general_[row] = token;
    return *this;
}

RnntStepScript& RnntStepScript::set(int row, int lastToken, int token) {
    specific_[{row, lastToken}] = token;
    return *this;
}

std::vector<std::int32_t> RnntStepScript::table() const {
    const std::int64_t columns = blank_ + 1;
    std::vector<std::int32_t> t(static_cast<std::size_t>(rows_ * columns), blank_);
    for (const auto& [row, token] : general_)
        if (row >= 0 && row < rows_)
            std::fill_n(t.begin() + static_cast<std::ptrdiff_t>(row * columns), columns, token);
    // Exact pairs are written second so that they win over the row's general decision. With blank
    // 1026 a row has 1027 columns, and row 2 after token 5 lands at 2 * 1027 + 5 = 2059. Pairs out
    // of range are ignored.
    for (const auto& [key, token] : specific_)
        if (key.first >= 0 && key.first < rows_ && key.second >= 0 && key.second < columns)
            t[static_cast<std::size_t>(key.first * columns + key.second)] = token;
    return t;
}

// "h_out" = "h_in" + 1 at element 0 with the fed token at element 1; "c_out" = "c_in" + 1.
std::pair<MilValue, MilValue> StreamingAsrModels::stateOutputs(ModelWriter& w, const MilValue& h, const MilValue& c,
                                                               const MilValue& token, const RnntStepModelSpec& spec) {
    const auto& S = spec.stateShape;
    const auto n = static_cast<std::size_t>(product(S));
    // Three masks edit single elements, since the operations work on whole tensors: add one at
    // element 0, clear element 1, then place the token there. A state of [3, 7, 0] fed token 42
    // becomes [4, 42, 0]. The state needs at least two elements.
    std::vector<float> one(n, 0.0f), keep(n, 1.0f), at1(n, 0.0f);
    one[0] = 1.0f;
    keep[1] = 0.0f;
    at1[1] = 1.0f;
    auto counted = w.op("add", {{"x", h}, {"y", w.constant("count_one", "fp32", S, one)}}, "fp32", S);
    auto kept = w.op("mul", {{"x", counted}, {"y", w.constant("keep", "fp32", S, keep)}}, "fp32", S);
    std::vector<std::int64_t> ones(S.size(), 1);
    // An all-ones shape of the state's rank lets the token broadcast over the mask.
    auto tok = w.op("reshape", {{"x", token}, {"shape", w.ints(ints32(ones))}}, "fp32", ones);
    auto placed = w.op("mul", {{"x", w.constant("at1", "fp32", S, at1)}, {"y", tok}}, "fp32", S);
    auto hOut = w.op("add", {{"x", kept}, {"y", placed}}, "fp32", S, "h_out");
    auto cOut = w.op("add", {{"x", c}, {"y", w.scalar(1.0f)}}, "fp32", S, "c_out");
    return {hOut, cOut};
}

// "token_id" [1, 1, 1]: the table at row × columns + last (both [1] fp32).
MilValue StreamingAsrModels::scriptedTokenId(ModelWriter& w, const MilValue& row, const MilValue& last, const RnntStepScript& script) {
    const std::int64_t columns = script.blankId() + 1;
    const auto table = script.table();
    // The index is computed in Float32, which is exact for whole numbers up to 2^24; 16 rows of
    // 1027 need only 16432 entries. Nothing clamps it, so row must stay below the script's rows
    // and last within 0 to the blank.
    auto base = w.op("mul", {{"x", row}, {"y", w.floats({static_cast<float>(columns)})}}, "fp32", {1});
    auto at = w.op("add", {{"x", base}, {"y", last}}, "fp32", {1});
    auto index = w.op("cast", {{"x", at}, {"dtype", w.string("int32")}}, "int32", {1});
    auto tok = w.op("gather", {{"x", w.constantInts("decisions", "int32", {static_cast<std::int64_t>(table.size())}, table)},
                               {"indices", index}, {"axis", w.scalarInt(0)}},
                    "int32", {1});
    return w.op("reshape", {{"x", tok}, {"shape", w.ints({1, 1, 1})}}, "int32", {1, 1, 1}, "token_id");
}

MilValue StreamingAsrModels::firstChannel(ModelWriter& w, const MilValue& x, std::int64_t width) {
    // width must equal the element count of x. With shape [1, H, 1], flat element 0 is channel 0.
    auto flat = w.op("reshape", {{"x", x}, {"shape", w.ints({i32(width)})}}, "fp32", {width});
    return w.op("slice_by_index", {{"x", flat}, {"begin", w.ints({0})}, {"end", w.ints({1})}}, "fp32", {1});
}


// ---- Step models ---------------------------------------------------------------

fs::path StreamingAsrModels::writeDecoder(const fs::path& folder, const RnntStepModelSpec& spec,
                                          const RnntStepScript& script) {
    ModelWriter w;
    auto targets = w.input(spec.tokenInput, "int32", {1, 1});
    if (spec.targetLength) w.input(spec.tokenLengthInput, "int32", {1});
    auto h = w.input("h_in", "fp32", spec.stateShape);
    auto c = w.input("c_in", "fp32", spec.stateShape);
    auto fed = w.op("cast", {{"x", targets}, {"dtype", w.string("fp32")}}, "fp32", {1, 1});
    auto token = w.op("reshape", {{"x", fed}, {"shape", w.ints({1, 1, 1})}}, "fp32", {1, 1, 1});
    w.output(decoderOutput(w, token, spec, script.blankId()));
    auto [hOut, cOut] = stateOutputs(w, h, c, token, spec);
    w.output(hOut);
    w.output(cOut);
    return w.write(folder);
}

fs::path StreamingAsrModels::writeJoint(const fs::path& folder, const RnntStepModelSpec& spec,
                                        const RnntStepScript& script) {
    ModelWriter w;
    auto enc = w.input("encoder_step", "fp32", {1, spec.encoderHidden, 1});
    auto dec = w.input("decoder_step", "fp32", {1, spec.decoderWidth, 1});
    // Both lookup keys arrive as Float32 in channel 0, the encoder's row and the decoder's echoed
    // token, so the spec's widths must match those the other two models were written with.
    w.output(scriptedTokenId(w, firstChannel(w, enc, spec.encoderHidden), firstChannel(w, dec, spec.decoderWidth), script));
    return w.write(folder);
}

fs::path StreamingAsrModels::writeFusedDecoderJoint(const fs::path& folder, const RnntStepModelSpec& spec,
                                                    const RnntStepScript& script) {
    ModelWriter w;
    auto targets = w.input("targets", "int32", {1, 1});
    auto h = w.input("h_in", "fp32", spec.stateShape);
    auto c = w.input("c_in", "fp32", spec.stateShape);
    auto enc = w.input("encoder_step", "fp32", {1, spec.encoderHidden, 1});
    auto fed = w.op("cast", {{"x", targets}, {"dtype", w.string("fp32")}}, "fp32", {1, 1});
    // The last token comes straight from the input instead of through a decoder output, giving the
    // same decision as the separate decoder and joint.
    auto last = w.op("reshape", {{"x", fed}, {"shape", w.ints({1})}}, "fp32", {1});
    w.output(scriptedTokenId(w, firstChannel(w, enc, spec.encoderHidden), last, script));
    auto token = w.op("reshape", {{"x", fed}, {"shape", w.ints({1, 1, 1})}}, "fp32", {1, 1, 1});
    auto [hOut, cOut] = stateOutputs(w, h, c, token, spec);
    w.output(hOut);
    w.output(cOut);
    return w.write(folder);
}

void StreamingAsrModels::writeVocabulary(const fs::path& file, int count, const std::map<int, std::string>& pieces,
                                         const std::vector<int>& omit) {
    // Ordered JSON keeps the ids in numeric order; sorted keys would put "10" before "2".
    nlohmann::ordered_json v = nlohmann::ordered_json::object();
    for (int id = 0; id < count; ++id) {
        // Omission is tested first, so it wins over a custom piece. Pieces at or above count are
        // never reached.
        if (std::find(omit.begin(), omit.end(), id) != omit.end()) continue;
        const auto it = pieces.find(id);
        v[std::to_string(id)] = it != pieces.end() ? it->second : "\u2581w" + std::to_string(id);
    }
    fs::create_directories(file.parent_path());
    writeFile(file, v.dump());
}

// ---- The end-of-utterance set --------------------------------------------------

std::int64_t StreamingAsrModels::slotSamples(StreamingChunkSize chunkSize) {
    // Dividing the shift by the valid frames, without the extra ones, keeps slots continuous from
    // chunk to chunk. A shift of 2560 samples with 2 valid frames would give 1280.
    return chunkSize.shiftSamples() / chunkSize.validOutputLen();
}

fs::path StreamingAsrModels::writeEouEncoder(const fs::path& folder, const EouOptions& o) {
    const StreamingChunkSize size = o.chunkSize;
    const std::int64_t F = size.melFrames(), P = size.preCacheSize(), H = o.spec.encoderHidden;
    const std::int64_t T = size.validOutputLen() + o.extraFrames;
    if (H < 2) throw std::invalid_argument("the scripted encoder needs two channels");
    const std::int64_t step = slotSamples(size) / 160;
    std::vector<std::int32_t> melFrames;
    // Extra frames can point past the chunk, so they are held at its last mel frame to keep the
    // gather in range. For step 8, F = 17 and T = 4 the picks are 0, 8, 16, 16.
    for (std::int64_t t = 0; t < T; ++t) melFrames.push_back(i32(std::min(t * step, F - 1)));

    ModelWriter w;
    auto mel = w.input("audio_signal", "fp32", {1, 128, F});
    w.input("audio_length", "int32", {1});
    auto pre = w.input("pre_cache", "fp32", {1, 128, P});
    auto channel = w.input("cache_last_channel", "fp32", {17, 1, 70, 512});
    auto time = w.input("cache_last_time", "fp32", {17, 1, 512, 8});
    auto len = w.input("cache_last_channel_len", "int32", {1});

    auto picked = w.op("gather", {{"x", mel}, {"indices", w.ints(melFrames)}, {"axis", w.scalarInt(2)}}, "fp32", {1, 128, T});
    // Axis 1 is the 128 bands. The argmax runs from 0 to 127, so the division below yields rows 0
    // to 15; band 44 gives 44 / 8 = 5.
    auto band = w.op("reduce_argmax", {{"x", picked}, {"axis", w.scalarInt(1)}, {"keep_dims", w.boolean(false)}}, "int32",
                     {1, T});
    auto row = w.op("floor_div", {{"x", band}, {"y", w.ints({melRowBands})}}, "int32", {1, T});
    auto rowF = w.op("cast", {{"x", row}, {"dtype", w.string("fp32")}}, "fp32", {1, T});
    auto rows = w.op("reshape", {{"x", rowF}, {"shape", w.ints({1, 1, i32(T)})}}, "fp32", {1, 1, T});
    // Channel 1 repeats the incoming length cache on each frame, before one is added, so a stream
    // started from zero shows 0 in its first chunk.
    auto lenF = w.op("cast", {{"x", len}, {"dtype", w.string("fp32")}}, "fp32", {1});
    auto lenR = w.op("reshape", {{"x", lenF}, {"shape", w.ints({1, 1, 1})}}, "fp32", {1, 1, 1});
    auto lens = w.op("tile", {{"x", lenR}, {"reps", w.ints({1, 1, i32(T)})}}, "fp32", {1, 1, T});
    std::vector<MilValue> parts{rows, lens};
    if (H > 2)
        parts.push_back(w.constant("enc_pad", "fp32", {1, H - 2, T}, std::vector<float>(static_cast<std::size_t>((H - 2) * T), 0.0f)));
    auto encoded = w.op("concat", {{"values", parts}, {"axis", w.scalarInt(1)}, {"interleave", w.boolean(false)}}, "fp32",
                        {1, H, T}, "encoded_output");
    if (o.encodedOutput) w.output(encoded);
    // Each cache comes back one higher than it went in, so a cache that was not carried over from
    // the last chunk shows as a lower count.
    w.output(w.op("add", {{"x", pre}, {"y", w.scalar(1.0f)}}, "fp32", {1, 128, P}, "new_pre_cache"));
    w.output(w.op("add", {{"x", channel}, {"y", w.scalar(1.0f)}}, "fp32", {17, 1, 70, 512}, "new_cache_last_channel"));
    w.output(w.op("add", {{"x", time}, {"y", w.scalar(1.0f)}}, "fp32", {17, 1, 512, 8}, "new_cache_last_time"));
    w.output(w.op("add", {{"x", len}, {"y", w.ints({1})}}, "int32", {1}, "new_cache_last_channel_len"));
    return w.write(folder);
}

fs::path StreamingAsrModels::writeEouSet(const fs::path& folder, const EouOptions& o) {
    fs::create_directories(folder);
    writeEouEncoder(folder / "streaming_encoder.mlmodelc", o);
    writeDecoder(folder / "decoder.mlmodelc", o.spec, o.script);
    writeJoint(folder / "joint_decision.mlmodelc", o.spec, o.script);
    if (o.fused) writeFusedDecoderJoint(folder / "decoder_joint_decision_fused.mlmodelc", o.spec, o.script);
    // Defaults come first, so a custom piece for the same id replaces them. The count of 1027
    // below takes ids up to and including the blank.
    std::map<int, std::string> pieces{{eouId, "<EOU>"}, {1025, "<EOB>"}, {blankId, "<blank>"}};
    for (const auto& [id, piece] : o.pieces) pieces[id] = piece;
    writeVocabulary(folder / "vocab.json", blankId + 1, pieces, o.omitPieces);
    return folder;
}

void StreamingAsrModels::publishEouSet(FakeHub& hub, StreamingChunkSize chunkSize, const fs::path& folder) {
    publishFolder(hub, chunkSize.repo(), folder);
}

void StreamingAsrModels::publishFolder(FakeHub& hub, zuruduve::Repo repo, const fs::path& folder) {
    // A repository without a subfolder gets an empty prefix, so its files sit at the root.
    // generic_string() keeps forward slashes in the remote names.
    const std::string prefix = repo.subPath() ? *repo.subPath() + "/" : std::string();
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        hub.addFile(repo.remotePath(), prefix + fs::relative(entry.path(), folder).generic_string(), readFile(entry.path()));
    }
}

double StreamingAsrModels::toneFrequency(int row) {
    // The centre of the row's middle band on the front end's mel scale.
    const int band = row * melRowBands + melRowBands / 2;
    // 128 overlapping bands need 130 evenly spaced mel points, hence 129 gaps, and band b is
    // centred on point b + 1. Row 5 has middle band 44, so its tone sits 45 / 129 of the way up to
    // 8 kHz in mel.
    const float low = zuruduve::AudioMelSpectrogram::hzToMel(0.0f), high = zuruduve::AudioMelSpectrogram::hzToMel(8000.0f);
    return zuruduve::AudioMelSpectrogram::melToHz(low + static_cast<float>(band + 1) * (high - low) / 129.0f);
}

std::vector<float> StreamingAsrModels::eouAudio(StreamingChunkSize chunkSize, const std::vector<int>& rows,
                                                std::int64_t totalSamples) {
    // A burst lasts 240 / 16000 = 15 ms. It should stay shorter than a slot, since a later burst
    // overwrites samples rather than adding to them.
    constexpr std::int64_t kBurst = 240;
    const std::int64_t slot = slotSamples(chunkSize);
    const std::int64_t needed = static_cast<std::int64_t>(rows.size()) * slot;
    std::vector<float> samples(static_cast<std::size_t>(std::max(needed, totalSamples)), 0.0f);
    for (std::size_t n = 0; n < rows.size(); ++n) {
        if (rows[n] <= 0) continue;
        const double f = toneFrequency(rows[n]);
        const std::int64_t start = static_cast<std::int64_t>(n) * slot;
        for (std::int64_t i = 0; i < kBurst && start + i < static_cast<std::int64_t>(samples.size()); ++i)
            samples[static_cast<std::size_t>(start + i)] =
                0.5f * static_cast<float>(std::sin(2.0 * M_PI * f * static_cast<double>(i) / 16000.0));
    }
    return samples;
}

}  // namespace testsupport
