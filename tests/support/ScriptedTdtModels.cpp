/*
 * Turns a script of decisions into two loadable models. set() only fills two maps; write()
 * flattens them into lookup tables stored as constants in the joint, so a step set later has no
 * effect until write() runs again. At run time the decoder copies the fed token into its output,
 * and the joint combines it with the row number from the encoder frame into one table index.
 * write() must come before decoder() and joint(), which dereference optionals that it fills.
 */
#include "tests/support/ScriptedTdtModels.hpp"

#include <stdexcept>

#include "tests/support/ModelWriter.hpp"

namespace testsupport {

namespace {

// Shared by both models, because the decoder's output is fed to the joint as "decoder_step" and
// the shapes have to agree.
constexpr std::int64_t kWidth = 640;

}  // namespace

// A blank id of at least 1 leaves room for at least one real token below it. topK may be 0, which
// drops the top-K outputs from the joint.
ScriptedTdtModels::ScriptedTdtModels(int blankId, int rows, int topK, int encoderHidden, int decoderLayers)
    : blank_(blankId), rows_(rows), topK_(topK), hidden_(encoderHidden), layers_(decoderLayers) {
    if (blankId < 1 || rows < 1 || encoderHidden < 1 || decoderLayers < 1 || topK < 0)
        throw std::invalid_argument("scripted models need a blank, rows, a hidden size and layers");
}

// A second call for the same row replaces the first. The row is not checked here; it must lie in 0
// ..< rows, because write() uses it directly to index the tables.
void ScriptedTdtModels::set(int row, const Step& step) { general_[row] = step; }
void ScriptedTdtModels::set(int row, std::int64_t lastToken, const Step& step) { specific_[{row, lastToken}] = step; }

void ScriptedTdtModels::write(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    const auto i32 = [](std::int64_t v) { return static_cast<std::int32_t>(v); };
    {
        ModelWriter w;
        auto targets = w.input("targets", "int32", {1, 1});
        w.input("target_length", "int32", {1});
        auto hIn = w.input("h_in", "fp32", {layers_, 1, kWidth});
        auto cIn = w.input("c_in", "fp32", {layers_, 1, kWidth});
        // One at element 0 and zero elsewhere, so the addition counts runs in the first layer's
        // first value and leaves the rest of the hidden state as it came in.
        std::vector<float> one(static_cast<std::size_t>(layers_ * kWidth), 0.0f);
        one[0] = 1.0f;
        auto hOut = w.op("add", {{"x", hIn}, {"y", w.constant("count_one", "fp32", {layers_, 1, kWidth}, one)}}, "fp32",
                         {layers_, 1, kWidth}, "h_out");
        auto cOut = w.op("identity", {{"x", cIn}}, "fp32", {layers_, 1, kWidth}, "c_out");
        // The token id travels as a float because it shares one fp32 vector with the count; the
        // joint turns the final index back into an integer.
        auto target = w.op("cast", {{"x", targets}, {"dtype", w.string("fp32")}}, "fp32", {1, 1});
        // Reads the state after the addition, so the first run from a zeroed state already shows
        // 1.
        auto count = w.op("slice_by_index", {{"x", hOut}, {"begin", w.ints({0, 0, 0})}, {"end", w.ints({1, 1, 1})}}, "fp32",
                          {1, 1, 1});
        auto countFlat = w.op("reshape", {{"x", count}, {"shape", w.ints({1, 1})}}, "fp32", {1, 1});
        // Fills the channels behind the token and the count: 1 + 1 + 638 = 640.
        auto zeros = w.constant("pad", "fp32", {1, kWidth - 2}, std::vector<float>(static_cast<std::size_t>(kWidth - 2), 0.0f));
        auto joined = w.op("concat", {{"values", std::vector<MilValue>{target, countFlat, zeros}}, {"axis", w.scalarInt(1)},
                                      {"interleave", w.boolean(false)}},
                           "fp32", {1, kWidth});
        w.output(w.op("reshape", {{"x", joined}, {"shape", w.ints({1, i32(kWidth), 1})}}, "fp32", {1, kWidth, 1}, "decoder"));
        w.output(hOut);
        w.output(cOut);
        decoder_ = ml::MLModel::load(w.write(folder / "Decoder.mlmodelc"));
    }
    {
        // One table slot for each pair of row and last token, with the blank as an extra column.
        // With blank id 4 and 3 rows there are 5 columns and 15 slots.
        const std::int64_t columns = blank_ + 1, n = static_cast<std::int64_t>(rows_) * columns;
        std::vector<std::int32_t> tokens(static_cast<std::size_t>(n), blank_), durations(static_cast<std::size_t>(n), 1);
        std::vector<float> probs(static_cast<std::size_t>(n), 1.0f);
        std::vector<std::int32_t> topIds(static_cast<std::size_t>(n * topK_), blank_);
        std::vector<float> topLogits(static_cast<std::size_t>(n * topK_), 0.0f);
        // Writes one step into slot `at` of all the tables. Top-K lists shorter than K keep the
        // defaults, blank id and logit 0, in the remaining places; values beyond K are dropped.
        auto place = [&](std::int64_t at, const Step& s) {
            tokens[static_cast<std::size_t>(at)] = static_cast<std::int32_t>(s.token);
            probs[static_cast<std::size_t>(at)] = s.probability;
            durations[static_cast<std::size_t>(at)] = static_cast<std::int32_t>(s.durationClass);
            for (int k = 0; k < topK_; ++k) {
                if (static_cast<std::size_t>(k) < s.topKIds.size())
                    topIds[static_cast<std::size_t>(at * topK_ + k)] = static_cast<std::int32_t>(s.topKIds[static_cast<std::size_t>(k)]);
                if (static_cast<std::size_t>(k) < s.topKLogits.size())
                    topLogits[static_cast<std::size_t>(at * topK_ + k)] = s.topKLogits[static_cast<std::size_t>(k)];
            }
        };
        // The general steps must go first, since the specific ones overwrite single slots of the
        // same row. With 5 columns, a general step for row 2 fills slots 10 to 14, and a specific
        // one for row 2 after token 4 then replaces slot 14.
        for (const auto& [row, step] : general_)
            for (std::int64_t last = 0; last < columns; ++last) place(row * columns + last, step);
        for (const auto& [key, step] : specific_) place(key.first * columns + key.second, step);

        ModelWriter w;
        auto enc = w.input("encoder_step", "fp32", {1, hidden_, 1});
        auto dec = w.input("decoder_step", "fp32", {1, kWidth, 1});
        auto encFlat = w.op("reshape", {{"x", enc}, {"shape", w.ints({hidden_})}}, "fp32", {hidden_});
        auto decFlat = w.op("reshape", {{"x", dec}, {"shape", w.ints({i32(kWidth)})}}, "fp32", {kWidth});
        auto row = w.op("slice_by_index", {{"x", encFlat}, {"begin", w.ints({0})}, {"end", w.ints({1})}}, "fp32", {1});
        auto last = w.op("slice_by_index", {{"x", decFlat}, {"begin", w.ints({0})}, {"end", w.ints({1})}}, "fp32", {1});
        // The same row * columns + last as in place(), computed inside the model: row 2 after
        // token 3 with 5 columns gives 13. The arithmetic is in fp32, which holds whole numbers
        // exactly up to 2^24, so the table has to stay below that size.
        auto base = w.op("mul", {{"x", row}, {"y", w.floats({static_cast<float>(columns)})}}, "fp32", {1});
        auto at = w.op("add", {{"x", base}, {"y", last}}, "fp32", {1});
        // gather needs integer indices.
        auto index = w.op("cast", {{"x", at}, {"dtype", w.string("int32")}}, "int32", {1});
        auto lookup = [&](const MilValue& table, const std::string& dtype) {
            return w.op("gather", {{"x", table}, {"indices", index}, {"axis", w.scalarInt(0)}}, dtype, {1});
        };
        auto tok = lookup(w.constantInts("tokens", "int32", {n}, tokens), "int32");
        auto prob = lookup(w.constant("probs", "fp32", {n}, probs), "fp32");
        auto dur = lookup(w.constantInts("durations", "int32", {n}, durations), "int32");
        w.output(w.op("reshape", {{"x", tok}, {"shape", w.ints({1, 1, 1})}}, "int32", {1, 1, 1}, "token_id"));
        w.output(w.op("reshape", {{"x", prob}, {"shape", w.ints({1, 1, 1})}}, "fp32", {1, 1, 1}, "token_prob"));
        w.output(w.op("reshape", {{"x", dur}, {"shape", w.ints({1, 1, 1})}}, "int32", {1, 1, 1}, "duration"));
        if (topK_ > 0) {
            const std::int64_t K = topK_;
            // With a single index on axis 0, gather picks one whole row of K values, so ids and
            // logits come from the same slot as the token.
            auto ids = w.op("gather", {{"x", w.constantInts("top_ids", "int32", {n, K}, topIds)}, {"indices", index},
                                       {"axis", w.scalarInt(0)}},
                            "int32", {1, K});
            auto logits = w.op("gather", {{"x", w.constant("top_logits", "fp32", {n, K}, topLogits)}, {"indices", index},
                                          {"axis", w.scalarInt(0)}},
                               "fp32", {1, K});
            w.output(w.op("reshape", {{"x", ids}, {"shape", w.ints({1, 1, topK_})}}, "int32", {1, 1, K}, "top_k_ids"));
            w.output(w.op("reshape", {{"x", logits}, {"shape", w.ints({1, 1, topK_})}}, "fp32", {1, 1, K}, "top_k_logits"));
        }
        joint_ = ml::MLModel::load(w.write(folder / "JointDecision.mlmodelc"));
    }
}

ml::MLMultiArray ScriptedTdtModels::encoderOutput(const std::vector<int>& rows) const {
    const auto frames = static_cast<std::int64_t>(rows.size());
    ml::MLMultiArray a({1, hidden_, frames}, ml::MLMultiArrayDataType::Float32);
    // Only channel 0 is set, as it is the only encoder value the joint reads.
    for (std::int64_t f = 0; f < frames; ++f) a.setValue({0, 0, f}, rows[static_cast<std::size_t>(f)]);
    return a;
}

std::int64_t ScriptedTdtModels::decoderRuns(const zuruduve::TdtDecoderState& state) {
    return static_cast<std::int64_t>(state.hiddenState[0]);
}

}  // namespace testsupport
