/*
 * Writes a fake encoder, decoder and vocabulary that check how a decoding loop drives them. The
 * encoder copies the feature length into its hidden states, from which the decoder works out the
 * cross-attention mask it should have been given. At each step the decoder stamps its caches,
 * compares caches, fed ids and masks with what that position calls for, and adds the deviations
 * into one error value. While that stays near zero it returns the scores of `script`; otherwise it
 * votes for `wrongToken`, so a mistake by the caller shows up as a wrong token.
 */
#include "tests/support/CohereTestModels.hpp"

#include <fstream>

#include "tests/support/ModelWriter.hpp"

namespace testsupport {
namespace fs = std::filesystem;
using Config = zuruduve::CohereAsrConfig;

namespace {
constexpr int kHidden = 4;
constexpr int kSeq = Config::maxSeqLen;
constexpr int kHeads = Config::numDecoderHeads;
constexpr int kHeadDim = Config::headDim;
constexpr int kLayers = Config::numDecoderLayers;
// Indices below kLayers are the key caches and the rest the value caches; the same index picks the
// marker value a cache is stamped with.
constexpr int kCaches = 2 * kLayers;
constexpr int kVocab = Config::vocabSize;
constexpr int kPrompt = static_cast<int>(Config::Language::promptLength);
const std::vector<std::int64_t> kOne4 = {1, 1, 1, 1};

// Builds the decoder graph: every value is [1, 1, 1, 1] fp32 unless shaped.
struct Graph {
    ModelWriter& w;
    // Numbers the constants so that their names differ within one model. Two Graphs over the same
    // writer would both start at "k0", so each model gets a single one.
    int names = 0;

    std::string name() { return "k" + std::to_string(names++); }
    MilValue floats(std::vector<std::int64_t> shape, const std::vector<float>& v, const std::string& type = "fp32") {
        return w.constant(name(), type, std::move(shape), v);
    }
    MilValue ints(std::vector<std::int64_t> shape, const std::vector<std::int32_t>& v) {
        return w.constantInts(name(), "int32", std::move(shape), v);
    }
    MilValue bin(const std::string& op, const MilValue& a, const MilValue& b, const std::string& type,
                 std::vector<std::int64_t> shape) {
        return w.op(op, {{"x", a}, {"y", b}}, type, std::move(shape));
    }
    // Returns the value itself when the type already fits, so callers can cast without knowing
    // whether `cacheType` is fp32 or fp16.
    MilValue cast(const MilValue& v, const std::string& type) {
        if (v.dtype == type) return v;
        return w.op("cast", {{"x", v}, {"dtype", w.string(type)}}, type, v.shape);
    }
    MilValue reshape(const MilValue& v, const std::vector<std::int32_t>& shape) {
        return w.op("reshape", {{"x", v}, {"shape", w.ints(shape)}}, v.dtype,
                    std::vector<std::int64_t>(shape.begin(), shape.end()));
    }
    // `end` is exclusive and both vectors list all axes, since the result's shape is end - begin
    // per axis.
    MilValue slice(const MilValue& v, const std::vector<std::int32_t>& begin, const std::vector<std::int32_t>& end) {
        std::vector<std::int64_t> shape;
        for (std::size_t i = 0; i < begin.size(); ++i) shape.push_back(end[i] - begin[i]);
        return w.op("slice_by_index", {{"x", v}, {"begin", w.ints(begin)}, {"end", w.ints(end)}}, v.dtype, shape);
    }
    // The result is declared fp32 whatever the input is, so cache-typed values are cast before
    // they are summed.
    MilValue sumTo(const MilValue& v, const std::vector<std::int32_t>& axes, std::vector<std::int64_t> shape) {
        return w.op("reduce_sum", {{"x", v}, {"axes", w.ints(axes)}, {"keep_dims", w.boolean(true)}}, "fp32",
                    std::move(shape));
    }
    MilValue sumAll(const MilValue& v) { return sumTo(v, {0, 1, 2, 3}, kOne4); }
    MilValue absDiff(const MilValue& a, const MilValue& b, std::vector<std::int64_t> shape) {
        return w.op("abs", {{"x", bin("sub", a, b, "fp32", shape)}}, "fp32", shape);
    }
    MilValue add(const MilValue& a, const MilValue& b) { return bin("add", a, b, "fp32", kOne4); }
    // `table` [n] at index p (an int32 [1]) as a [1] value.
    MilValue pick(const MilValue& table, const MilValue& p) {
        return w.op("gather", {{"x", table}, {"indices", p}, {"axis", w.scalarInt(0)}}, table.dtype, {1});
    }
};

}  // namespace

fs::path CohereModelWriter::writeEncoder(const fs::path& folder) const {
    ModelWriter w;
    Graph g{w};
    auto features = w.input("input_features", "fp32", {1, Config::numMelBins, 3500});
    auto length = w.input("feature_length", "int32", {1});
    auto fl = g.reshape(g.cast(length, "fp32"), {1, 1, 1});
    auto mean = w.op("reduce_mean", {{"x", features}, {"axes", w.ints({1, 2})}, {"keep_dims", w.boolean(true)}},
                     "fp32", {1, 1, 1});
    // Lane 0 holds the feature length, lane 1 the mean of the features and the others zeros. The
    // row is repeated for all encoder frames, and the decoder reads the length back from lane 0 of
    // the first.
    auto row = w.op("concat",
                    {{"values", std::vector<MilValue>{fl, mean, g.floats({1, 1, kHidden - 2}, std::vector<float>(kHidden - 2))}},
                     {"axis", w.scalarInt(2)},
                     {"interleave", w.boolean(false)}},
                    "fp32", {1, 1, kHidden});
    w.output(w.op("tile", {{"x", row}, {"reps", w.ints({1, encoderFrames, 1})}}, "fp32", {1, encoderFrames, kHidden},
                  hiddenName));
    return w.write(folder / "cohere_encoder.mlmodelc");
}

fs::path CohereModelWriter::writeDecoder(const fs::path& folder) const {
    ModelWriter w;
    Graph g{w};
    const std::string& T = cacheType;
    const int E = encoderFrames;
    auto inputId = w.input("input_id", "int32", {1, 1});
    auto positionId = w.input("position_id", "int32", {1, 1});
    auto hidden = w.input("encoder_hidden_states", "fp32", {1, E, kHidden});
    auto cross = w.input("cross_attention_mask", T, {1, 1, 1, E});
    // With `v1` the mask's last dimension is flexible, from 1 to kSeq, as it grows with the step;
    // otherwise it has the full length from the start.
    auto selfMask = w.input("attention_mask", T, {1, 1, 1, v1 ? -1 : kSeq});
    if (v1) w.rangeDims("attention_mask", {{1, 1}, {1, 1}, {1, 1}, {1, kSeq}});
    std::vector<MilValue> caches;
    for (int c = 0; c < kCaches; ++c) {
        const std::string name = (c < kLayers ? "k_cache_" : "v_cache_") + std::to_string(c % kLayers);
        // Without `withKCache0` the first cache gets another name, for a decoder that lacks
        // "k_cache_0". The output name is built from the input's, so it changes too.
        caches.push_back(w.input(name == "k_cache_0" && !withKCache0 ? "k_cache_zero" : name, T, {1, kHeads, kSeq, kHeadDim}));
    }

    // Where this step writes, and what it writes: marker c + 1 in lane 0,
    // the fed id as id / 128 and id % 128 in lanes 1 and 2.
    std::vector<std::int32_t> positions(kSeq);
    for (int q = 0; q < kSeq; ++q) positions[q] = q;
    // The same positions laid out along two axes: `column` lines up with the caches' sequence
    // axis, `row` with the last axis of the attention mask.
    auto column = g.ints({1, 1, kSeq, 1}, positions);
    auto row = g.ints({1, 1, 1, kSeq}, positions);
    auto p = g.reshape(positionId, {1, 1, 1, 1});
    auto here = g.bin("equal", column, p, "bool", {1, 1, kSeq, 1});
    auto seen = g.cast(g.bin("less_equal", column, p, "bool", {1, 1, kSeq, 1}), "fp32");
    auto x = g.reshape(inputId, {1, 1, 1, 1});
    // The id is split because fp16 holds whole numbers exactly only up to 2048. Id 13764 becomes
    // 107 and 68, both exact, and 107 * 128 + 68 restores it.
    auto hi = g.cast(g.bin("floor_div", x, w.scalarInt(128), "int32", kOne4), T);
    auto lo = g.cast(g.bin("mod", x, w.scalarInt(128), "int32", kOne4), T);
    auto lanes = w.op("concat",
                      {{"values", std::vector<MilValue>{g.floats(kOne4, {0.0f}, T), hi, lo,
                                                        g.floats({1, 1, 1, kHeadDim - 3}, std::vector<float>(kHeadDim - 3), T)}},
                       {"axis", w.scalarInt(3)},
                       {"interleave", w.boolean(false)}},
                      T, {1, 1, 1, kHeadDim});
    std::vector<MilValue> outs, markers;
    for (int c = 0; c < kCaches; ++c) {
        std::vector<float> marker(kHeadDim, 0.0f);
        marker[0] = static_cast<float>(c + 1);
        auto values = g.bin("add", lanes, g.floats({1, 1, 1, kHeadDim}, marker, T), T, {1, 1, 1, kHeadDim});
        const std::string outName = caches[c].name + cacheOutSuffix;
        // Replaces the row at this step's position in all heads and passes the other rows through
        // from the input, so the history survives only if the caller feeds the outputs back.
        outs.push_back(w.op("select", {{"cond", here}, {"a", values}, {"b", caches[c]}}, T,
                            {1, kHeads, kSeq, kHeadDim}, outName));
        // The checks read the updated cache, so they cover the row written in this very step. Head
        // 0 is enough, as all heads get the same row.
        markers.push_back(g.slice(outs.back(), {0, 0, 0, 0}, {1, 1, kSeq, 1}));
    }

    // Every cache holds its marker at positions 0 ... p and nothing after.
    auto p1 = g.bin("add", g.cast(p, "fp32"), w.scalar(1.0f), "fp32", kOne4);
    auto allMarkers = g.cast(w.op("concat", {{"values", markers}, {"axis", w.scalarInt(3)}, {"interleave", w.boolean(false)}},
                                  T, {1, 1, kSeq, kCaches}),
                             "fp32");
    std::vector<float> markerValues(kCaches);
    for (int c = 0; c < kCaches; ++c) markerValues[c] = static_cast<float>(c + 1);
    // Dividing the sum of a cache's markers by its own marker gives the number of rows written. At
    // position 4 the cache with marker 3 sums to 15, and 15 / 3 = 5 = p + 1. If the caches with
    // markers 1 and 2 were swapped, the first would hold four 2s and a 1, giving 9 instead of 5. A
    // stale row after p raises the count as well.
    auto counts = g.bin("real_div", g.sumTo(allMarkers, {2}, {1, 1, 1, kCaches}), g.floats({1, 1, 1, kCaches}, markerValues),
                        "fp32", {1, 1, 1, kCaches});
    auto err = g.sumAll(g.absDiff(counts, p1, {1, 1, 1, kCaches}));

    // The fed ids read back from k_cache_0 match the expected ones so far.
    std::vector<float> expectedFed(kSeq, 0.0f), care(kSeq, 0.0f);
    const auto prompt = language.promptSequence();
    for (int q = 0; q < kPrompt; ++q) {
        expectedFed[q] = static_cast<float>(prompt[q]);
        care[q] = 1.0f;
    }
    for (std::size_t k = 0; k < script.size() && kPrompt + k < static_cast<std::size_t>(kSeq); ++k) {
        const Step& s = script[k];
        // What step k returns is fed at the next position, so script[k] is expected back at
        // kPrompt + k. A `winner` of 0 or more replaces `token` here, for steps where the caller
        // should feed back something else than `token`. Positions past the script keep care 0 and
        // accept any id.
        expectedFed[kPrompt + k] = static_cast<float>(s.winner >= 0 ? s.winner : s.token);
        care[kPrompt + k] = 1.0f;
    }
    auto idLanes = g.cast(g.slice(outs[0], {0, 0, 0, 1}, {1, 1, kSeq, 3}), "fp32");
    auto ids = g.bin("add",
                     g.bin("mul", g.slice(idLanes, {0, 0, 0, 0}, {1, 1, kSeq, 1}), w.scalar(128.0f), "fp32", {1, 1, kSeq, 1}),
                     g.slice(idLanes, {0, 0, 0, 1}, {1, 1, kSeq, 2}), "fp32", {1, 1, kSeq, 1});
    // `seen` limits the comparison to positions up to p, since later rows are not written yet. A
    // wrong id stays in the cache, so it spoils the steps after it too, not just its own.
    auto idErr = g.bin("mul", g.absDiff(ids, g.floats({1, 1, kSeq, 1}, expectedFed), {1, 1, kSeq, 1}),
                       g.bin("mul", seen, g.floats({1, 1, kSeq, 1}, care), "fp32", {1, 1, kSeq, 1}), "fp32",
                       {1, 1, kSeq, 1});
    err = g.add(err, g.sumAll(idErr));

    // Self-attention mask: 0 up to the step and -10000 after (v2), or step + 1 zeros (v1).
    auto selfF = g.cast(selfMask, "fp32");
    if (v1) {
        // The width is read at run time because it is not fixed in the model: position 5 needs a
        // mask of 6 entries, all zero.
        auto width = g.cast(g.slice(w.op("shape", {{"x", selfMask}}, "int32", {4}), {3}, {4}), "fp32");
        err = g.add(err, g.sumAll(w.op("abs", {{"x", selfF}}, "fp32", {1, 1, 1, -1})));
        err = g.add(err, g.absDiff(g.reshape(width, {1, 1, 1, 1}), p1, kOne4));
    } else {
        auto open = g.bin("less_equal", row, p, "bool", {1, 1, 1, kSeq});
        // -10000 is a multiple of 8, the spacing of fp16 values of that size, so it is exact in
        // either cache type and the difference can be exactly 0.
        auto expected = w.op("select", {{"cond", open}, {"a", w.scalar(0.0f)}, {"b", w.scalar(-10000.0f)}}, "fp32",
                             {1, 1, 1, kSeq});
        err = g.add(err, g.sumAll(g.absDiff(selfF, expected, {1, 1, 1, kSeq})));
    }

    // Cross-attention mask: max(1, min(E, ceil(length * 438 / 3500))) zeros, then -10000.
    auto crossF = g.cast(cross, "fp32");
    auto zeros = g.sumAll(g.cast(g.bin("equal", crossF, w.scalar(0.0f), "bool", {1, 1, 1, E}), "fp32"));
    auto length = g.reshape(g.slice(hidden, {0, 0, 0}, {1, 1, 1}), {1, 1, 1, 1});
    auto scaled = g.bin("real_div", g.bin("mul", length, w.scalar(438.0f), "fp32", kOne4), w.scalar(3500.0f), "fp32", kOne4);
    // The lower bound is applied last, so a length of 0 still leaves one open frame. A length of
    // 1000 gives 125.14, rounded up to 126, and 3500 gives 438, each capped at E.
    auto valid = g.bin("maximum",
                       g.bin("minimum", w.op("ceil", {{"x", scaled}}, "fp32", kOne4), w.scalar(static_cast<float>(E)), "fp32", kOne4),
                       w.scalar(1.0f), "fp32", kOne4);
    auto maskedSum = g.bin("mul", g.bin("sub", w.scalar(static_cast<float>(E)), valid, "fp32", kOne4), w.scalar(-10000.0f),
                           "fp32", kOne4);
    // The number of zeros and the total are both compared, so a mask with the right number of open
    // frames but another fill value still fails. With E = 438 and a length of 1000, 126 zeros and
    // a sum of -3120000 are expected.
    err = g.add(err, g.absDiff(zeros, valid, kOne4));
    err = g.add(err, g.absDiff(g.sumAll(crossF), maskedSum, kOne4));

    // The script's scores at this step, or a vote for the wrong token.
    std::vector<std::int32_t> tokens(kSeq, Config::SpecialTokens::eosToken), alts(kSeq, 0);
    std::vector<float> scores(kSeq, 8.0f), altScores(kSeq, 0.0f);
    for (std::size_t k = 0; k < script.size() && kPrompt - 1 + k < static_cast<std::size_t>(kSeq); ++k) {
        // The step that feeds the last prompt token already produces the first output, hence
        // kPrompt - 1: script[0] is scored there and script[1] one position later.
        const std::size_t at = kPrompt - 1 + k;
        tokens[at] = script[k].token;
        scores[at] = script[k].score;
        // A negative `alt` means no runner-up: id 0 with score 0 adds nothing to the logits.
        alts[at] = script[k].alt >= 0 ? script[k].alt : 0;
        altScores[at] = script[k].alt >= 0 ? script[k].altScore : 0.0f;
    }
    auto step = g.reshape(positionId, {1});
    const auto oneHot = [&](const MilValue& index) {
        return w.op("one_hot", {{"indices", index}, {"one_hot_vector_size", w.scalarInt(kVocab)}, {"axis", w.scalarInt(-1)}},
                    "fp32", {1, kVocab});
    };
    // Tokens other than the two scripted ones score 0, so a winning score has to be above 0. If
    // `alt` equals `token`, their scores add up.
    auto scripted = g.bin(
        "add", g.bin("mul", oneHot(g.pick(g.ints({kSeq}, tokens), step)), g.pick(g.floats({kSeq}, scores), step), "fp32", {1, kVocab}),
        g.bin("mul", oneHot(g.pick(g.ints({kSeq}, alts), step)), g.pick(g.floats({kSeq}, altScores), step), "fp32", {1, kVocab}),
        "fp32", {1, kVocab});
    auto wrong = g.bin("mul", oneHot(g.ints({1}, {wrongToken})), w.scalar(10.0f), "fp32", {1, kVocab});
    // The margin absorbs rounding in the divisions above. A missing cache row, a wrong id or a
    // mask width off by one each adds at least 1, far beyond it.
    auto ok = g.reshape(g.bin("less", err, w.scalar(0.01f), "bool", kOne4), {1, 1});
    auto logits = w.op("select", {{"cond", ok}, {"a", scripted}, {"b", wrong}}, "fp32", {1, kVocab});
    // An output takes the name of the operation that makes it, so the fp32 case needs an
    // `identity` to carry `logitsName`, where the other types get it from their cast.
    if (logitsType == "fp32")
        w.output(w.op("identity", {{"x", logits}}, "fp32", {1, kVocab}, logitsName));
    else
        w.output(w.op("cast", {{"x", logits}, {"dtype", w.string(logitsType)}}, logitsType, {1, kVocab}, logitsName));
    for (const auto& o : outs) w.output(o);
    const std::string file = v1 ? "cohere_decoder_cache_external.mlmodelc" : "cohere_decoder_cache_external_v2.mlmodelc";
    return w.write(folder / file);
}

void CohereModelWriter::writeAll(const fs::path& folder) const {
    writeEncoder(folder);
    writeDecoder(folder);
    writeVocabulary(folder);
}

std::string CohereModelWriter::vocabularyJson() {
    return R"({"0": "<unk>", "1": "<|nospeech|>", "2": "<pad>", "3": "<|endoftext|>", "4": "<|startoftranscript|>",
"5": "<|pnc|>", "7": "<|startofcontext|>", "13": "<|nodiarize|>", "16": "<|emo:undefined|>", "62": "<|en|>",
"20": "\u2581hello", "21": "\u2581world", "22": "<0xC3>", "23": "<0xA9>", "24": "\u2581caf", "25": "<0x41>",
"26": "\u2581a", "27": "b", "28": "<0xc3>", "29": "", "30": "\u2581WRONG", "x1": "skipped", "13764": "\u2581"})";
}

void CohereModelWriter::writeVocabulary(const fs::path& folder, const std::string& json) {
    fs::create_directories(folder);
    // The text is written as given, without parsing, so malformed JSON can be written too. The
    // temporary stream closes at the end of the statement, so the file is complete on return.
    std::ofstream(folder / "vocab.json", std::ios::binary) << json;
}

}  // namespace testsupport
