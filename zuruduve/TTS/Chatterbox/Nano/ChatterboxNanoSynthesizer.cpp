/*
 * Runs text through tokenizing, prefill, a token-by-token decode loop, the flow model and the
 * vocoder. The prefill's key and value caches seed a decode state made for this call, and its
 * logits give the first draw; after that each drawn token is embedded and fed back to get the next
 * scores. One generator serves the draws, then the flow, then the vocoder, so changing the order
 * or number of draws changes the audio for a given seed. The bundle is shared and read without
 * being modified.
 */
#include "zuruduve/TTS/Chatterbox/Nano/ChatterboxNanoSynthesizer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "zuruduve/TTS/Chatterbox/ChatterboxError.hpp"
#include "zuruduve/TTS/Chatterbox/Nano/ChatterboxNanoConstants.hpp"
#include "zuruduve/TTS/Chatterbox/Nano/ChatterboxNanoTokenizer.hpp"
#include "zuruduve/TTS/Chatterbox/Pipeline/ChatterboxMLSupport.hpp"
#include "zuruduve/TTS/Chatterbox/Pipeline/ChatterboxStages.hpp"
#include "zuruduve/TTS/Chatterbox/Pipeline/SplitMix64.hpp"

namespace zuruduve {

namespace {

using ml::MLMultiArray;
using ml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;
using N = ChatterboxNanoConstants;

// Marks an id as ruled out: its weight becomes 0.
constexpr float kNegInf = -std::numeric_limits<float>::infinity();

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Sort key of a score or weight: NaN orders below everything, so the
// comparisons stay a strict weak order.
float orderKey(float x) { return std::isnan(x) ? kNegInf : x; }

// e^(x - m) per score (0 for -inf) into `weights`; returns their sum.
float weightsOf(const std::vector<float>& scores, std::vector<float>& weights) {
    // Subtracting the largest score makes the top exponent 0, so large finite scores do not
    // overflow exp. Scores 2, 1 and -inf give weights 1, 0.368 and 0, with sum 1.368.
    float m = kNegInf;
    for (float x : scores) m = std::max(m, orderKey(x));
    weights.resize(scores.size());
    float sum = 0.0f;
    for (std::size_t i = 0; i < scores.size(); ++i) {
        const float x = scores[i];
        weights[i] = x == kNegInf ? 0.0f : std::exp(x - m);
        sum += weights[i];
    }
    return sum;
}

}  // namespace

// models_ is declared before dims_ and so is initialised first; the default dimensions must be
// read through models_, as the parameter has been moved from by then.
ChatterboxNanoSynthesizer::ChatterboxNanoSynthesizer(std::shared_ptr<const ChatterboxNanoModels> models,
                                                     const std::optional<ChatterboxConstants::Dims>& dims)
    : models_(std::move(models)), dims_(dims ? *dims : N::dims(models_->capacity)) {}

// Uses the bucket in dims_, which a caller may have overridden, rather than the one of the
// capacity. A bucket of 500 with 150 prompt tokens leaves 347.
int ChatterboxNanoSynthesizer::generationBudget() const {
    return std::max(dims_.flowTokenBucket - static_cast<int>(models_->voice.promptTokens.size()) -
                        N::silenceTokenCount,
                    0);
}

int ChatterboxNanoSynthesizer::sample(std::vector<float>& logits, const std::vector<int>& generated, float temperature,
                                      int topK, float topP, float repetitionPenalty, SplitMix64& rng) {
    const std::size_t n = logits.size();
    // A temperature of 0.8 multiplies the scores by 1.25. Zero or a negative value leaves them
    // unscaled, and the token is still drawn at random.
    if (temperature > 0.0f && temperature != 1.0f) {
        const float inv = 1.0f / temperature;
        for (float& x : logits) x *= inv;
    }
    if (topK > 0 && static_cast<std::size_t>(topK) < n) {
        // nth_element reorders its input, so it works on a copy; the position in logits is the
        // token id and must not change.
        std::vector<float> sorted(logits);
        const auto kth = sorted.begin() + (topK - 1);
        std::nth_element(sorted.begin(), kth, sorted.end(),
                         [](float a, float b) { return orderKey(a) > orderKey(b); });
        // Scores equal to the threshold survive, so more than topK ids can remain: 5, 3, 3, 1 with
        // topK 2 gives threshold 3 and keeps three.
        const float threshold = *kth;
        for (float& x : logits)
            if (x < threshold) x = kNegInf;
    }
    std::vector<float> weights;
    if (topP < 1.0f) {
        const float s = weightsOf(logits, weights);
        // Ids of positive weight, heaviest first (ties by id); the rest
        // follow in id order and never move the running total.
        std::vector<int> order;
        order.reserve(n);
        for (std::size_t i = 0; i < n; ++i)
            if (weights[i] > 0.0f) order.push_back(static_cast<int>(i));
        // Ids were added in ascending order, so the stable sort leaves equal weights in id order
        // and the cut is repeatable.
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
            return orderKey(weights[static_cast<std::size_t>(a)]) > orderKey(weights[static_cast<std::size_t>(b)]);
        });
        float total = 0.0f;
        // n means the running total never reached topP, for instance through rounding, and then
        // nothing is removed.
        std::size_t cut = n;
        for (std::size_t j = 0; j < order.size(); ++j) {
            // Shares 0.6, 0.3, 0.08 and 0.02 with topP 0.95 total 0.6, 0.9, then 0.98, so the cut
            // falls on the third id. The id that crosses the limit is kept, which leaves at least
            // one.
            total += weights[static_cast<std::size_t>(order[j])] / s;
            if (total >= topP) {
                cut = j;
                break;
            }
        }
        if (cut != n) {
            std::vector<char> keep(n, 0);
            for (std::size_t j = 0; j <= cut; ++j) keep[static_cast<std::size_t>(order[j])] = 1;
            for (std::size_t i = 0; i < n; ++i)
                if (!keep[i]) logits[i] = kNegInf;
        }
    }
    // Runs after both filters, so the penalty shifts weight among the surviving ids but does not
    // decide which survive. Each id is penalised once, however often it was generated.
    if (repetitionPenalty != 1.0f) {
        std::vector<char> seen(n, 0);
        for (int id : generated) {
            if (id < 0 || static_cast<std::size_t>(id) >= n || seen[static_cast<std::size_t>(id)]) continue;
            seen[static_cast<std::size_t>(id)] = 1;
            float& x = logits[static_cast<std::size_t>(id)];
            // Dividing a negative score would raise it, so the sign picks the operation: with 1.2,
            // a score of 2 becomes 1.67 and -2 becomes -2.4.
            if (std::isfinite(x)) x = x >= 0 ? x / repetitionPenalty : x * repetitionPenalty;
        }
    }
    // The weights from the top-p step are out of date after filtering and the penalty, so they are
    // computed again.
    const float s = weightsOf(logits, weights);
    const float r = s * rng.nextUniformFloat();
    return ChatterboxMLSupport::weightedPick(weights.data(), n, r);
}

// Packs rows in the order voice conditioning, text, start-of-speech. There is no bounds check
// here: synthesize must first have checked the ids and that all the rows fit in prefillLength.
MLMultiArray ChatterboxNanoSynthesizer::buildPrefillEmbeds(const std::vector<std::int64_t>& textIds) const {
    const ChatterboxTables::Nano& t = models_->tables;
    const ChatterboxTables::Voice& voice = models_->voice;
    const std::int64_t h = dims_.hiddenSize;
    MLMultiArray embeds({1, dims_.prefillLength, h}, MLMultiArrayDataType::Float32);
    auto* p = static_cast<float*>(embeds.dataPointer());
    const auto row = static_cast<std::size_t>(h) * sizeof(float);
    std::memcpy(p, voice.condEmb.values.data(), voice.condEmb.values.size() * sizeof(float));
    p += voice.condEmb.rows * h;
    for (std::int64_t id : textIds) {
        std::memcpy(p, t.textEmb.row(id), row);
        p += h;
    }
    std::memcpy(p, t.speechEmb.row(N::startSpeechToken), row);
    return embeds;
}

void ChatterboxNanoSynthesizer::fillStepEmbeds(const MLMultiArray& input, int token) const {
    std::memcpy(input.dataPointer(), models_->tables.speechEmb.row(token),
                static_cast<std::size_t>(dims_.hiddenSize) * sizeof(float));
}

ChatterboxNanoSynthesizer::Result ChatterboxNanoSynthesizer::synthesize(const std::string& text, float temperature,
                                                                        int topK, float topP, float repetitionPenalty,
                                                                        std::uint64_t seed) const {
    const ChatterboxNanoModels& m = *models_;
    // The bundle was checked at load; checking against these dimensions
    // keeps every row read below inside its table.
    ChatterboxNanoModels::validate(m.tables, m.voice, dims_);
    const std::vector<std::int64_t> ids = m.tokenizer->encode(ChatterboxNanoTokenizer::puncNorm(text));
    for (std::int64_t id : ids)
        if (id < 0 || id >= m.tables.textEmb.rows)
            throw ChatterboxError::processingFailed("text id " + std::to_string(id) + " has no embedding row");
    const int condLen = static_cast<int>(m.voice.condEmb.rows);
    const int textCount = static_cast<int>(ids.size());
    // The 1 is the start-of-speech row. With 375 conditioning rows and 40 text ids, 416 rows are
    // filled, and a prefill length of 512 would allow 512 - 1 - 375 = 136 text ids.
    const std::int64_t filledWide = std::int64_t{condLen} + textCount + 1;
    if (filledWide > dims_.prefillLength) throw ChatterboxError::textTooLong(textCount, dims_.prefillLength - 1 - condLen);
    const int filled = static_cast<int>(filledWide);

    Result result;
    const std::size_t vocab = N::outputVocabSize;
    auto started = Clock::now();
    const ml::MLDictionaryFeatureProvider prefillInput(
        {{"inputs_embeds", buildPrefillEmbeds(ids)}, {"input_len", ChatterboxMLSupport::int32Scalar(filled)}});
    const auto prefillOut = m.prefill.prediction(prefillInput);
    const auto kvK = prefillOut.multiArray("kv_k");
    const auto kvV = prefillOut.multiArray("kv_v");
    if (!prefillOut.multiArray("logits") || !kvK || !kvV)
        throw ChatterboxError::processingFailed("prefill outputs missing");
    result.prefillSeconds = secondsSince(started);

    // The state must hold the prefill's caches before the first decode step, or that step would
    // lack the voice and text context.
    const ml::MLState state = m.decode.makeState();
    ChatterboxMLSupport::seedState(state, *kvK, *kvV, dims_.layerCount, dims_.layerElements(1));

    started = Clock::now();
    // Only the 6563 scores of the output vocabulary are read, so a drawn id
    // always has a speech embedding row.
    std::vector<float> logits =
        ChatterboxMLSupport::outputFloats(prefillOut, "logits", vocab, "prefill outputs missing");
    logits.resize(vocab);
    SplitMix64 rng(seed);
    const MLMultiArray stepEmbeds({1, 1, dims_.hiddenSize}, MLMultiArrayDataType::Float32);
    const MLMultiArray curLen({1}, MLMultiArrayDataType::Int32);
    // Built once; the loop rewrites the buffers of stepEmbeds and curLen in place before each
    // prediction.
    const ml::MLDictionaryFeatureProvider stepInput({{"inputs_embeds", stepEmbeds}, {"cur_len", curLen}});
    ml::MLDictionaryFeatureProvider stepOut;

    // Bounds the draws by the context left as well as by the fixed maximum: 416 filled rows leave
    // 1536 - 1 - 416 = 1119, so 1000 applies. At least one token is drawn.
    const int limit = std::max(1, std::min(dims_.maxContext - 1 - filled, N::maxNewTokens));
    const int budget = generationBudget();
    std::vector<int> sampled;
    std::vector<int> speech;
    // Stands in as history for the first draw, so the start token is penalised there; later draws
    // use the sampled tokens alone.
    const std::vector<int> startHistory{N::startSpeechToken};
    for (;;) {
        const int token = sample(logits, sampled.empty() ? startHistory : sampled, temperature, topK, topP,
                                 repetitionPenalty, rng);
        sampled.push_back(token);
        // The stop token counts as a decode step but is neither spoken nor fed back.
        if (token == N::stopSpeechToken) break;
        // A drawn start token, 6561, is left out of the speech yet still goes back into the
        // decoder and the history.
        if (token < N::speechVocabSize) speech.push_back(token);
        // Going over the budget throws instead of cutting the speech short.
        if (static_cast<int>(speech.size()) > budget)
            throw ChatterboxError::generationTooLong(static_cast<int>(speech.size()), budget);
        // The position is zero-based: after 416 prefill rows the first drawn token goes to 416 and
        // the third to 418.
        fillStepEmbeds(stepEmbeds, token);
        *static_cast<std::int32_t*>(curLen.dataPointer()) = filled + static_cast<int>(sampled.size()) - 1;
        m.decode.predict(stepInput, state, {}, stepOut);
        logits = ChatterboxMLSupport::outputFloats(stepOut, "logits", vocab, "decode outputs missing");
        logits.resize(vocab);
        // Reaching the limit is not an error; the tokens gathered so far are rendered.
        if (static_cast<int>(sampled.size()) >= limit) break;
    }
    result.decodeSteps = static_cast<int>(sampled.size());
    result.decodeSeconds = secondsSince(started);

    // Happens when the stop token is drawn first, and must be tested before the silence tokens are
    // added.
    if (speech.empty()) throw ChatterboxError::processingFailed("no speech tokens generated");
    // Always fits the flow bucket, because the budget set aside room for these tokens.
    speech.insert(speech.end(), N::silenceTokenCount, N::silenceToken);
    const int tokens = static_cast<int>(speech.size());

    started = Clock::now();
    const MLMultiArray mel =
        ChatterboxStages::runFlow(m.flow, m.voice, speech, dims_.flowTokenBucket, dims_.melFrameBucket, rng);
    result.flowSeconds = secondsSince(started);
    started = Clock::now();
    // Each token stands for two mel frames, so 100 tokens ask for 200 frames.
    result.samples = ChatterboxStages::runVocoder(m.vocoder, m.voice, mel, 2 * tokens, dims_.melFrameBucket, rng);
    result.vocoderSeconds = secondsSince(started);
    result.tokenCount = tokens;
    return result;
}

}  // namespace zuruduve
