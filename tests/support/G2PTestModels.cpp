/*
 * Writes small Core ML encoder and decoder graphs, plus the vocabulary JSON, whose greedy decoding
 * result is known in advance. The simple graphs are wired from one-hot rows, gathers and constant
 * tables, so the arg-max of a step can be worked out by hand. No graph takes the step number as an
 * input: it follows from the length of the decoder ids or from the position ids, so the caller has
 * to pass the whole sequence so far. The realistic pair stacks transformer layers through Net and
 * then adds a bias table that decides the output.
 */
#include "tests/support/G2PTestModels.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

#include "tests/support/ModelWriter.hpp"
#include "tests/support/TempDirectory.hpp"

namespace testsupport {

namespace fs = std::filesystem;

namespace {

using Shape = std::vector<std::int64_t>;

// [1, n, 1] zeros shaped like `ids` [1, n]: added to a [1, 1, V] row it
// broadcasts the row to every position.
MilValue zerosLike(ModelWriter& w, const MilValue& ids) {
    // Multiplying by zero drops the ids but keeps their run-time length. The cast comes first
    // because the zero is fp32.
    auto f = w.op("cast", {{"x", ids}, {"dtype", w.string("fp32")}}, "fp32", {1, -1});
    auto z = w.op("mul", {{"x", f}, {"y", w.scalar(0)}}, "fp32", {1, -1});
    return w.op("expand_dims", {{"x", z}, {"axes", w.ints({-1})}}, "fp32", {1, -1, 1});
}

// n - 1 + offset as a one-element index, n being the length of `ids` [1, n].
MilValue lastIndex(ModelWriter& w, const MilValue& ids, int offset) {
    auto shape = w.op("shape", {{"x", ids}}, "int32", {2});
    // Slicing instead of indexing keeps n as a one-element tensor, so a gather with the result
    // keeps an axis of length 1. For three ids and offset 0 the result is [2].
    auto n = w.op("slice_by_index", {{"x", shape}, {"begin", w.ints({1})}, {"end", w.ints({2})}}, "int32", {1});
    return w.op("add", {{"x", n}, {"y", w.scalarInt(offset - 1)}}, "int32", {1});
}

struct EnglishDecoderInputs {
    MilValue ids, hidden, positions, mask;
};

EnglishDecoderInputs englishDecoderInputs(ModelWriter& w) {
    // Declares all four inputs even where a decoder reads only some, so each model shows the same
    // interface. Braces evaluate left to right, which fixes the declaration order.
    return {w.input("decoder_input_ids", "int32", {1, -1}), w.input("encoder_hidden_states", "fp32", {1, -1, -1}),
            w.input("position_ids", "int32", {1, -1}), w.input("causal_mask", "fp32", {1, -1, -1})};
}

}  // namespace

void writeG2PVocabulary(const fs::path& file, const G2PVocabulary& vocabulary) {
    nlohmann::json j = nlohmann::json::object();
    // Created up front so that an empty map is written as {} and the key is still there.
    j["grapheme_to_id"] = nlohmann::json::object();
    for (const auto& [g, id] : vocabulary.graphemeToId) j["grapheme_to_id"][g] = id;
    j["id_to_phoneme"] = nlohmann::json::object();
    // JSON object keys are strings, hence the conversion of the id.
    for (const auto& [id, p] : vocabulary.idToPhoneme) j["id_to_phoneme"][std::to_string(id)] = p;
    // An unset special id leaves its key out altogether; no null is written.
    if (vocabulary.bosTokenId) j["bos_token_id"] = *vocabulary.bosTokenId;
    if (vocabulary.eosTokenId) j["eos_token_id"] = *vocabulary.eosTokenId;
    if (vocabulary.unkTokenId) j["unk_token_id"] = *vocabulary.unkTokenId;
    fs::create_directories(file.parent_path());
    writeFile(file, j.dump());
}

fs::path writeG2PCopyEncoder(const fs::path& bundle, int depth, int shift) {
    ModelWriter w;
    auto ids = w.input("input_ids", "int32", {1, -1});
    // Moves the hot column: with shift 2, input id 5 sets column 7, so a copying decoder emits 7.
    auto shifted = w.op("add", {{"x", ids}, {"y", w.scalarInt(shift)}}, "int32", {1, -1});
    auto hidden = w.op("one_hot",
                       {{"indices", shifted}, {"one_hot_vector_size", w.scalarInt(depth)}, {"axis", w.scalarInt(-1)}},
                       "fp32", {1, -1, depth}, "encoder_hidden_states");
    w.output(hidden);
    return w.write(bundle);
}

fs::path writeG2PCopyDecoder(const fs::path& bundle, int from) {
    ModelWriter w;
    auto in = englishDecoderInputs(w);
    // Position i carries id i + 2, so this yields row i + from: with from = 1, position id 3 (i =
    // 1) reads row 3 - 1 = 2.
    auto index = w.op("sub", {{"x", in.positions}, {"y", w.scalarInt(2 - from)}}, "int32", {1, -1});
    // batch_dims = 1 pairs the indices with the batch axis, giving [1, n, depth]; without it the
    // result would have an extra axis.
    auto logits = w.op("gather",
                       {{"x", in.hidden}, {"indices", index}, {"axis", w.scalarInt(1)}, {"batch_dims", w.scalarInt(1)}},
                       "fp32", {1, -1, -1}, "logits");
    w.output(logits);
    return w.write(bundle);
}

fs::path writeG2PCounterDecoder(const fs::path& bundle, int depth, int increment) {
    ModelWriter w;
    auto in = englishDecoderInputs(w);
    // Takes the last id. The end mask on axis 1 makes the slice run to the end, so the 0 given as
    // its end is ignored: [1, 5, 6] gives [[6]].
    auto last = w.op("slice_by_index",
                     {{"x", in.ids}, {"begin", w.ints({0, -1})}, {"end", w.ints({1, 0})}, {"end_mask", w.bools({false, true})}},
                     "int32", {1, 1});
    auto next = w.op("add", {{"x", last}, {"y", w.scalarInt(increment)}}, "int32", {1, 1});
    auto row = w.op("one_hot", {{"indices", next}, {"one_hot_vector_size", w.scalarInt(depth)}, {"axis", w.scalarInt(-1)}},
                    "fp32", {1, 1, depth});
    // Repeats the one row at each position, so the last position, like the others, holds the
    // scores for the next id: after a last id of 6 with increment 1, column 7 wins.
    auto logits = w.op("add", {{"x", zerosLike(w, in.ids)}, {"y", row}}, "fp32", {1, -1, depth}, "logits");
    w.output(logits);
    return w.write(bundle);
}

fs::path writeG2PProbeDecoder(const fs::path& bundle, int depth) {
    ModelWriter w;
    auto in = englishDecoderInputs(w);
    // Sums over the rows, leaving one total per column; dividing by -10000 turns that total into
    // the number of blocked entries.
    auto columnSums = w.op("reduce_sum", {{"x", in.mask}, {"axes", w.ints({1})}, {"keep_dims", w.boolean(false)}},
                           "fp32", {1, -1});
    auto masked = w.op("real_div", {{"x", columnSums}, {"y", w.scalar(-10000)}}, "fp32", {1, -1});
    // The cast to int32 truncates, so a quotient of 1.9999 would count as 1 without rounding
    // first.
    auto rounded = w.op("round", {{"x", masked}}, "fp32", {1, -1});
    auto count = w.op("cast", {{"x", rounded}, {"dtype", w.string("int32")}}, "int32", {1, -1});
    // The weight of 3 makes mask and positions both show in the arg-max. At step 3 the last column
    // has 2 blocked entries and position id 4, so the target is 3 * 2 + 4 + 2 = 12. One blocked
    // entry fewer gives 9, a position off by one gives 11 or 13.
    auto tripled = w.op("mul", {{"x", count}, {"y", w.scalarInt(3)}}, "int32", {1, -1});
    auto withPositions = w.op("add", {{"x", tripled}, {"y", in.positions}}, "int32", {1, -1});
    auto target = w.op("add", {{"x", withPositions}, {"y", w.scalarInt(2)}}, "int32", {1, -1});
    auto logits = w.op("one_hot",
                       {{"indices", target}, {"one_hot_vector_size", w.scalarInt(depth)}, {"axis", w.scalarInt(-1)}},
                       "fp32", {1, -1, depth}, "logits");
    w.output(logits);
    return w.write(bundle);
}

fs::path writeG2PScriptDecoder(const fs::path& bundle, const std::vector<std::vector<float>>& rows, bool multilingual) {
    // The first row sets the width, and the rows are flattened below, so all must have the same
    // length. Without rows the table becomes a single column of zeros.
    const auto depth = static_cast<std::int64_t>(rows.empty() ? 1 : rows.front().size());
    std::vector<float> table;
    for (const auto& r : rows) table.insert(table.end(), r.begin(), r.end());
    const auto count = static_cast<std::int64_t>(rows.size());
    ModelWriter w;
    MilValue ids;
    if (multilingual) {
        ids = w.input("decoder_input_ids", "int32", {1, -1});
        // The result is unused: the call only adds the input to the model's interface, as does the
        // next one.
        w.input("encoder_hidden_states", "fp32", {1, -1, -1});
        w.input("encoder_attention_mask", "int32", {1, -1});
    } else {
        ids = englishDecoderInputs(w).ids;
    }
    // Pad to at least ten values so the table lives in the weight file,
    // where any float (NaN included) is stored as it is.
    std::int64_t stored = count;
    // Two rows of three values grow to four rows, 12 values. The added rows are zero, the same as
    // a step past the script reads.
    while (stored * depth < 10) {
        table.insert(table.end(), static_cast<std::size_t>(depth), 0.0f);
        ++stored;
    }
    auto t = w.constant("script", "fp32", {stored, depth}, table);
    // Steps past the script gather zeros (out-of-range rows read as zero).
    auto index = lastIndex(w, ids, 0);
    // At step n this picks row n - 1, so the first step, with one decoder id, reads row 0.
    auto row = w.op("gather", {{"x", t}, {"indices", index}, {"axis", w.scalarInt(0)}}, "fp32", {1, depth});
    auto row3 = w.op("expand_dims", {{"x", row}, {"axes", w.ints({0})}}, "fp32", {1, 1, depth});
    auto logits = w.op("add", {{"x", zerosLike(w, ids)}, {"y", row3}}, "fp32", {1, -1, depth}, "logits");
    w.output(logits);
    return w.write(bundle);
}

fs::path writeMultilingualG2PCopyEncoder(const fs::path& bundle, int depth) {
    ModelWriter w;
    auto ids = w.input("input_ids", "int32", {1, -1});
    auto mask = w.input("attention_mask", "int32", {1, -1});
    // One-hot states let the copy decoder recover the token with an arg-max.
    auto oneHot = w.op("one_hot", {{"indices", ids}, {"one_hot_vector_size", w.scalarInt(depth)}, {"axis", w.scalarInt(-1)}},
                       "fp32", {1, -1, depth});
    auto m = w.op("cast", {{"x", mask}, {"dtype", w.string("fp32")}}, "fp32", {1, -1});
    // The extra axis lets one mask value scale the whole state of its position; a 0 there wipes
    // the token.
    auto m3 = w.op("expand_dims", {{"x", m}, {"axes", w.ints({-1})}}, "fp32", {1, -1, 1});
    auto hidden = w.op("mul", {{"x", oneHot}, {"y", m3}}, "fp32", {1, -1, depth}, "last_hidden_state");
    w.output(hidden);
    return w.write(bundle);
}

fs::path writeMultilingualG2PCopyDecoder(const fs::path& bundle, int depth, int skip) {
    ModelWriter w;
    auto ids = w.input("decoder_input_ids", "int32", {1, -1});
    auto hidden = w.input("encoder_hidden_states", "fp32", {1, -1, -1});
    auto mask = w.input("encoder_attention_mask", "int32", {1, -1});
    // Step n reads encoder row n - 1 + skip: with skip = 1 the first step reads row 1 and the
    // first input token is never emitted.
    auto index = lastIndex(w, ids, skip);
    auto row = w.op("gather", {{"x", hidden}, {"indices", index}, {"axis", w.scalarInt(1)}}, "fp32", {1, 1, -1});
    // A mask that is not all ones silences the input, so the end token wins.
    auto maskF = w.op("cast", {{"x", mask}, {"dtype", w.string("fp32")}}, "fp32", {1, -1});
    // Without axes the minimum runs over the whole mask and gives a scalar, so a single 0 zeroes
    // the gathered row at every step.
    auto maskMin = w.op("reduce_min", {{"x", maskF}, {"keep_dims", w.boolean(false)}}, "fp32", {});
    auto masked = w.op("mul", {{"x", row}, {"y", maskMin}}, "fp32", {1, 1, -1});
    // Past the input the gathered row is zero and the end token's 0.5 wins.
    std::vector<float> bias(static_cast<std::size_t>(std::max(depth, 10)), 0.0f);
    // The vector has at least ten entries here, so this write stays in bounds for any depth; the
    // resize then cuts it to size. The value must lie between 0 and 1 to beat an empty row yet
    // lose to a one-hot token.
    bias[1] = 0.5f;
    bias.resize(static_cast<std::size_t>(depth));
    auto eos = w.constant("end_bias", "fp32", {depth}, bias);
    auto scores = w.op("add", {{"x", masked}, {"y", eos}}, "fp32", {1, 1, depth});
    auto logits = w.op("add", {{"x", zerosLike(w, ids)}, {"y", scores}}, "fp32", {1, -1, depth}, "logits");
    w.output(logits);
    return w.write(bundle);
}

namespace {

// Deterministic small weights.
class Weights {
public:
    // Advances a linear congruential generator that wraps modulo 2^64. The top 24 bits of the
    // state fit a float exactly, so u can't round up to 1 and the values lie in [-scale, scale).
    // The state carries over between calls, so adding, removing or reordering calls changes all
    // weights drawn later.
    std::vector<float> next(std::size_t n, float scale) {
        std::vector<float> v(n);
        for (auto& x : v) {
            state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
            const auto u = static_cast<float>(state_ >> 40) / static_cast<float>(1ULL << 24);  // [0, 1)
            x = (u * 2.0f - 1.0f) * scale;
        }
        return v;
    }

private:
    // A fixed start value gives the same weights on every run.
    std::uint64_t state_ = 0x2545F4914F6CDD1DULL;
};

// kHeads must divide kModel: attention splits 256 into 4 heads of 64 and joins them again.
constexpr std::int64_t kModel = 256, kFeedForward = 1024, kHeads = 4;

// Appends transformer layers to a model under construction. It refers to the writer and the weight
// source without owning them, so both must outlive it.
struct Net {
    ModelWriter& w;
    Weights& rnd;
    int serial = 0;

    // The running number keeps constant names apart within one model: an embedding followed by a
    // layer norm gives "emb_0", "g_1" and "be_2".
    std::string name(const char* what) { return std::string(what) + "_" + std::to_string(serial++); }

    MilValue linear(const MilValue& x, std::int64_t in, std::int64_t out) {
        // The weight is laid out [out, in]. Scaling by 1 / sqrt(in), 1/16 for 256 inputs, keeps
        // the size of the output from growing with the width.
        auto weight = w.constant(name("w"), "fp32", {out, in}, rnd.next(static_cast<std::size_t>(in * out), 1.0f / std::sqrt(static_cast<float>(in))));
        auto bias = w.constant(name("b"), "fp32", {out}, rnd.next(static_cast<std::size_t>(out), 0.02f));
        return w.op("linear", {{"x", x}, {"weight", weight}, {"bias", bias}}, "fp32", {1, -1, out});
    }

    // Layer normalisation over the last axis, spelled out in basic ops: subtract the mean, then
    // multiply by the reciprocal root of the variance.
    MilValue layerNorm(const MilValue& x) {
        auto mean = w.op("reduce_mean", {{"x", x}, {"axes", w.ints({-1})}, {"keep_dims", w.boolean(true)}}, "fp32", {1, -1, 1});
        auto centred = w.op("sub", {{"x", x}, {"y", mean}}, "fp32", {1, -1, kModel});
        auto square = w.op("mul", {{"x", centred}, {"y", centred}}, "fp32", {1, -1, kModel});
        auto var = w.op("reduce_mean", {{"x", square}, {"axes", w.ints({-1})}, {"keep_dims", w.boolean(true)}}, "fp32", {1, -1, 1});
        // Keeps rsqrt finite when all values of a position are equal and the variance is 0.
        auto eps = w.op("add", {{"x", var}, {"y", w.scalar(1e-5f)}}, "fp32", {1, -1, 1});
        auto inv = w.op("rsqrt", {{"x", eps}}, "fp32", {1, -1, 1});
        auto normed = w.op("mul", {{"x", centred}, {"y", inv}}, "fp32", {1, -1, kModel});
        // A gain of ones and an offset of zeros leave the values as they are.
        auto gamma = w.constant(name("g"), "fp32", {kModel}, std::vector<float>(kModel, 1.0f));
        auto beta = w.constant(name("be"), "fp32", {kModel}, std::vector<float>(kModel, 0.0f));
        auto scaled = w.op("mul", {{"x", normed}, {"y", gamma}}, "fp32", {1, -1, kModel});
        return w.op("add", {{"x", scaled}, {"y", beta}}, "fp32", {1, -1, kModel});
    }

    // [1, n, d] -> [1, heads, n, d / heads]
    MilValue heads(const MilValue& x) {
        // Splits 256 into 4 x 64; the transpose then puts the heads before the positions, so that
        // matmul works on each head separately.
        auto r = w.op("reshape", {{"x", x}, {"shape", w.ints({1, -1, kHeads, kModel / kHeads})}}, "fp32", {1, -1, kHeads, kModel / kHeads});
        return w.op("transpose", {{"x", r}, {"perm", w.ints({0, 2, 1, 3})}}, "fp32", {1, kHeads, -1, kModel / kHeads});
    }

    // Queries come from `query`, keys and values from `memory`. Passing the same value twice gives
    // self-attention, passing the encoder states gives cross-attention. `mask` may be null, which
    // leaves all positions visible.
    MilValue attention(const MilValue& query, const MilValue& memory, const MilValue* mask) {
        auto q = heads(linear(query, kModel, kModel));
        auto k = heads(linear(memory, kModel, kModel));
        auto v = heads(linear(memory, kModel, kModel));
        auto scores = w.op("matmul", {{"x", q}, {"y", k}, {"transpose_x", w.boolean(false)}, {"transpose_y", w.boolean(true)}},
                           "fp32", {1, kHeads, -1, -1});
        // Here 1 / sqrt(64) = 0.125, which keeps the dot products from saturating the softmax.
        auto scaled = w.op("mul", {{"x", scores}, {"y", w.scalar(1.0f / std::sqrt(static_cast<float>(kModel / kHeads)))}},
                           "fp32", {1, kHeads, -1, -1});
        MilValue logits = scaled;
        if (mask) {
            // [1, n, n] becomes [1, 1, n, n] and broadcasts over the heads. It has to be added
            // before the softmax, where a large negative entry drives its weight to almost zero.
            auto m = w.op("expand_dims", {{"x", *mask}, {"axes", w.ints({1})}}, "fp32", {1, 1, -1, -1});
            logits = w.op("add", {{"x", scaled}, {"y", m}}, "fp32", {1, kHeads, -1, -1});
        }
        auto p = w.op("softmax", {{"x", logits}, {"axis", w.scalarInt(-1)}}, "fp32", {1, kHeads, -1, -1});
        auto context = w.op("matmul", {{"x", p}, {"y", v}, {"transpose_x", w.boolean(false)}, {"transpose_y", w.boolean(false)}},
                            "fp32", {1, kHeads, -1, kModel / kHeads});
        // Undoes the split: positions go back before the heads, then 4 x 64 merge into 256.
        // Reshaping without the transpose would mix positions.
        auto back = w.op("transpose", {{"x", context}, {"perm", w.ints({0, 2, 1, 3})}}, "fp32", {1, -1, kHeads, kModel / kHeads});
        auto merged = w.op("reshape", {{"x", back}, {"shape", w.ints({1, -1, kModel})}}, "fp32", {1, -1, kModel});
        return linear(merged, kModel, kModel);
    }

    MilValue feedForward(const MilValue& x) {
        auto h = linear(x, kModel, kFeedForward);
        auto a = w.op("gelu", {{"x", h}}, "fp32", {1, -1, kFeedForward});
        return linear(a, kFeedForward, kModel);
    }

    MilValue residual(const MilValue& x, const MilValue& y) {
        return w.op("add", {{"x", x}, {"y", y}}, "fp32", {1, -1, kModel});
    }

    MilValue embed(const MilValue& ids, std::int64_t vocabulary) {
        auto table = w.constant(name("emb"), "fp32", {vocabulary, kModel}, rnd.next(static_cast<std::size_t>(vocabulary * kModel), 0.5f));
        return w.op("gather", {{"x", table}, {"indices", ids}, {"axis", w.scalarInt(0)}}, "fp32", {1, -1, kModel});
    }
};

}  // namespace

void writeRealisticG2PModels(const fs::path& folder, int steps) {
    // Position ids start at 2, so step n needs table row n + 1; 72 rows last up to step 70.
    constexpr std::int64_t graphemes = 64, phonemes = 96, maxPositions = 72, layers = 2;
    fs::create_directories(folder);
    // One stream feeds both models, so a change to the encoder's layers also changes the decoder's
    // weights, though not the ids it is forced to emit.
    Weights rnd;

    G2PVocabulary vocab;
    // Gives a-z the ids 4 to 29 and A-Z 30 to 55; with the two signs below the highest id is 57,
    // within the 64 rows of the embedding.
    for (int i = 0; i < 26; ++i) vocab.graphemeToId[std::string(1, static_cast<char>('a' + i))] = 4 + i;
    for (int i = 0; i < 26; ++i) vocab.graphemeToId[std::string(1, static_cast<char>('A' + i))] = 30 + i;
    vocab.graphemeToId["'"] = 56;
    vocab.graphemeToId["-"] = 57;
    // The 92 ids share 90 printable characters, '!' to 'z', so ids 94 and 95 repeat the '!' and
    // '"' of ids 4 and 5.
    for (int id = 4; id < phonemes; ++id) vocab.idToPhoneme[id] = std::string(1, static_cast<char>('!' + (id - 4) % 90));
    writeG2PVocabulary(folder / "g2p_vocab.json", vocab);

    {
        ModelWriter w;
        Net net{w, rnd};
        auto ids = w.input("input_ids", "int32", {1, -1});
        auto x = net.embed(ids, graphemes);
        for (int l = 0; l < layers; ++l) {
            // Normalisation comes before each sublayer and the residual adds the unnormalised x,
            // which is why a last layerNorm follows the loop.
            auto n1 = net.layerNorm(x);
            x = net.residual(x, net.attention(n1, n1, nullptr));
            x = net.residual(x, net.feedForward(net.layerNorm(x)));
        }
        auto out = net.layerNorm(x);
        // layerNorm takes no output name, so an identity op carries the feature name.
        w.output(w.op("identity", {{"x", out}}, "fp32", {1, -1, kModel}, "encoder_hidden_states"));
        w.write(folder / "G2PEncoder.mlmodelc");
    }
    {
        ModelWriter w;
        Net net{w, rnd};
        auto ids = w.input("decoder_input_ids", "int32", {1, -1});
        auto memory = w.input("encoder_hidden_states", "fp32", {1, -1, kModel});
        auto positions = w.input("position_ids", "int32", {1, -1});
        auto mask = w.input("causal_mask", "fp32", {1, -1, -1});
        auto y = net.residual(net.embed(ids, phonemes), net.embed(positions, maxPositions));
        for (int l = 0; l < layers; ++l) {
            auto n1 = net.layerNorm(y);
            // Only self-attention gets the causal mask; the cross-attention below may look at the
            // whole encoder output.
            y = net.residual(y, net.attention(n1, n1, &mask));
            y = net.residual(y, net.attention(net.layerNorm(y), memory, nullptr));
            y = net.residual(y, net.feedForward(net.layerNorm(y)));
        }
        // Small weights keep the random scores harmless: a row has a norm of at most 0.06 * 16 =
        // 0.96 and a normalised state at most 16, so no score exceeds about 15.4, far below the
        // bias of 1000.
        auto head = w.constant("head", "fp32", {phonemes, kModel}, rnd.next(static_cast<std::size_t>(phonemes * kModel), 0.06f));
        auto scores = w.op("linear", {{"x", net.layerNorm(y)}, {"weight", head}}, "fp32", {1, -1, phonemes});
        // A large bias per step fixes the path: phoneme ids until `steps`,
        // then the end id.
        std::vector<float> script(static_cast<std::size_t>(65 * phonemes), 0.0f);
        for (int k = 0; k < 65; ++k) {
            // With steps = 3, rows 0 to 2 force the ids 4, 5 and 6 and every later row the end id
            // 2. From steps = 65 on, no row holds the end id.
            const int token = k < steps ? 4 + k % (phonemes - 4) : 2;
            script[static_cast<std::size_t>(k * phonemes + token)] = 1000.0f;
        }
        auto table = w.constant("script", "fp32", {65, phonemes}, script);
        auto index = lastIndex(w, ids, 0);
        // Row n - 1 is added at all positions alike, so only the last position's scores stand for
        // the next id.
        auto row = w.op("gather", {{"x", table}, {"indices", index}, {"axis", w.scalarInt(0)}}, "fp32", {1, phonemes});
        auto row3 = w.op("expand_dims", {{"x", row}, {"axes", w.ints({0})}}, "fp32", {1, 1, phonemes});
        w.output(w.op("add", {{"x", scores}, {"y", row3}}, "fp32", {1, -1, phonemes}, "logits"));
        w.write(folder / "G2PDecoder.mlmodelc");
    }
}

}  // namespace testsupport
