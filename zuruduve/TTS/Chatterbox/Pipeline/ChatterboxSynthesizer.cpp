/*
 * Text becomes audio in one call to synthesize: ids are embedded and run through the prefill
 * model, its key/value cache seeds the decode model, and a loop then draws one speech token per
 * step until the stop token or the limit. Arrays hold two rows, one with the text and one without,
 * whose logits are blended for guidance. The alignment monitor edits the blend before sample draws
 * from it. The collected tokens go to the flow and vocoder stages. One seeded generator serves
 * sampling and both noise stages, so equal draws need equal order.
 */
#include "zuruduve/TTS/Chatterbox/Pipeline/ChatterboxSynthesizer.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>

#include "platform/system/Unicode.hpp"
#include "zuruduve/TTS/Chatterbox/ChatterboxError.hpp"
#include "zuruduve/TTS/Chatterbox/Pipeline/ChatterboxAlignmentAnalyzer.hpp"
#include "zuruduve/TTS/Chatterbox/Pipeline/ChatterboxMLSupport.hpp"
#include "zuruduve/TTS/Chatterbox/Pipeline/ChatterboxStages.hpp"
#include "zuruduve/TTS/Chatterbox/Pipeline/SplitMix64.hpp"

namespace zuruduve {

namespace {

using ml::MLMultiArray;
using ml::MLMultiArrayDataType;
using Clock = std::chrono::steady_clock;
using C = ChatterboxConstants;

constexpr int kHeads = 3;  // attention heads behind "align_attn"

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

float* floats(const MLMultiArray& a) { return static_cast<float*>(a.dataPointer()); }

// dst = a + b over `n` values.
void addRows(float* dst, const float* a, const float* b, std::int64_t n) {
    for (std::int64_t k = 0; k < n; ++k) dst[k] = a[k] + b[k];
}

// The probability used to order top-p candidates: NaN sorts last, so the
// comparison stays a strict weak order.
float orderKey(float p) { return std::isnan(p) ? -std::numeric_limits<float>::infinity() : p; }

}  // namespace

ChatterboxSynthesizer::ChatterboxSynthesizer(std::shared_ptr<const ChatterboxModels> models,
                                             const ChatterboxConstants::Dims& dims)
    : models_(std::move(models)), dims_(dims) {}

std::vector<std::vector<float>> ChatterboxSynthesizer::prefillAlignRows(const MLMultiArray& alignAttn, int contextLen,
                                                                        int maxContext) {
    const std::vector<float> v = ChatterboxMLSupport::floatBuffer(alignAttn);
    const auto ctx = static_cast<std::size_t>(maxContext);
    // The size is checked against the full context width because the heads are spaced by it, even
    // though only contextLen columns are read.
    if (contextLen < 0 || contextLen > maxContext || v.size() < kHeads * 2 * ctx)
        throw ChatterboxError::processingFailed("prefill outputs missing");
    std::vector<std::vector<float>> rows(2, std::vector<float>(static_cast<std::size_t>(contextLen)));
    // The values lie as head, row, column, and the three heads are averaged. With a context of
    // 1000, row 1 and column 5 read indices 1005, 3005 and 5005.
    for (std::size_t r = 0; r < 2; ++r)
        for (std::size_t k = 0; k < rows[r].size(); ++k)
            rows[r][k] = ((v[r * ctx + k] + v[2 * ctx + r * ctx + k]) + v[4 * ctx + r * ctx + k]) / 3.0f;
    return rows;
}

std::vector<float> ChatterboxSynthesizer::decodeAlignRow(const std::vector<float>& values, int contextLen,
                                                         int maxContext) {
    const auto ctx = static_cast<std::size_t>(maxContext);
    if (contextLen < 0 || contextLen > maxContext || values.size() < kHeads * ctx)
        throw ChatterboxError::processingFailed("decode outputs missing");
    std::vector<float> row(static_cast<std::size_t>(contextLen));
    // A decode step carries a single row per head, so heads are one context width apart here, not
    // two as in the prefill.
    for (std::size_t k = 0; k < row.size(); ++k) row[k] = ((values[k] + values[ctx + k]) + values[2 * ctx + k]) / 3.0f;
    return row;
}

// The logits are overwritten and hold the final probabilities on return, so the caller must refill
// them before the next draw. The steps run in a fixed order: repetition penalty, temperature,
// softmax, min-p, top-p, weighted pick.
int ChatterboxSynthesizer::sample(std::vector<float>& logits, const std::vector<int>& generated, float temperature,
                                  float repetitionPenalty, float minP, float topP, SplitMix64& rng) {
    const std::size_t n = logits.size();
    if (n == 0) {
        // The generator still advances when there is nothing to choose from.
        rng.next();
        return 0;
    }
    if (repetitionPenalty != 1.0f) {
        // A token that occurred several times is penalised once. Ids outside the logits are
        // skipped.
        std::vector<char> seen(n, 0);
        for (int id : generated) {
            if (id < 0 || static_cast<std::size_t>(id) >= n || seen[static_cast<std::size_t>(id)]) continue;
            seen[static_cast<std::size_t>(id)] = 1;
            float& x = logits[static_cast<std::size_t>(id)];
            // Dividing a negative logit would raise it, so the sign decides the operation: a
            // penalty of 2 turns 4 into 2 and -4 into -8, and both become less likely.
            x = x >= 0 ? x / repetitionPenalty : x * repetitionPenalty;
        }
    }
    if (temperature != 1.0f) {
        // The floor keeps a zero or negative temperature from dividing by zero or flipping the
        // order; the draw then all but follows the largest logit.
        const float t = temperature <= 1e-6f ? 1e-6f : temperature;
        const float inv = 1.0f / t;
        for (float& x : logits) x *= inv;
    }
    float m = -std::numeric_limits<float>::infinity();
    for (float x : logits) m = std::max(m, x);
    float sum = 0.0f;
    for (float& x : logits) {
        // Subtracting the maximum makes the largest term exp(0) = 1, so the exponentials cannot
        // overflow. An end token the monitor has barred with -32768 underflows to 0 against
        // ordinary logits.
        x = std::exp(x - m);
        sum += x;
    }
    for (float& x : logits) x /= sum;
    std::vector<float>& probs = logits;
    if (minP > 0.0f) {
        float pmax = 0.0f;
        for (float p : probs) pmax = std::max(pmax, p);
        // The threshold is relative to the best token: minP = 0.05 and a maximum of 0.4 drop
        // everything below 0.02. The rest is scaled back to a sum of 1.
        const float cut = minP * pmax;
        float kept = 0.0f;
        for (float& p : probs) {
            if (p < cut) p = 0.0f;
            kept += p;
        }
        for (float& p : probs) p /= kept;
    }
    if (topP < 1.0f) {
        std::vector<int> order(n);
        std::iota(order.begin(), order.end(), 0);
        // The stable sort leaves equal probabilities in index order, so ties do not make the
        // result vary.
        std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
            return orderKey(probs[static_cast<std::size_t>(a)]) > orderKey(probs[static_cast<std::size_t>(b)]);
        });
        float running = 0.0f;
        std::size_t at = 0;
        for (; at < n; ++at) {
            // The token that crosses topP is still kept. With 0.5, 0.3, 0.2 and topP = 0.7 the sum
            // stops at 0.8, the third is zeroed and the others become 0.625 and 0.375. If rounding
            // keeps the sum below topP, at ends at n and nothing is dropped.
            running += probs[static_cast<std::size_t>(order[at])];
            if (running >= topP) break;
        }
        for (std::size_t j = at + 1; j < n; ++j) probs[static_cast<std::size_t>(order[j])] = 0.0f;
        for (float& p : probs) p /= running;
    }
    const float r = rng.nextUniformFloat();
    return ChatterboxMLSupport::weightedPick(probs.data(), n, r);
}

// Each of the two rows is laid out as conditioning, text, then two start-of-speech entries. The
// caller must have made sure that they fit the prefill window and that the text ids lie inside the
// embedding table, since neither is checked here.
MLMultiArray ChatterboxSynthesizer::buildPrefillEmbeds(const std::vector<std::int64_t>& textIds) const {
    const ChatterboxTables& t = models_->tables;
    const ChatterboxTables::Voice& voice = models_->voice;
    const std::int64_t h = dims_.hiddenSize, window = dims_.prefillLength;
    const std::int64_t c = voice.condEmb.rows, n = static_cast<std::int64_t>(textIds.size());
    MLMultiArray embeds({2, window, h}, MLMultiArrayDataType::Float32);
    float* base = floats(embeds);
    std::vector<float> start(static_cast<std::size_t>(h));
    addRows(start.data(), t.speechEmb.row(C::startSpeechToken), t.speechPos.row(0), h);
    for (std::int64_t b = 0; b < 2; ++b) {
        float* row = base + b * window * h;
        if (c > 0) std::memcpy(row, voice.condEmb.values.data(), static_cast<std::size_t>(c * h) * 4);
        for (std::int64_t j = 0; j < n; ++j) {
            float* dst = row + (c + j) * h;
            // Only row 0 gets the text embeddings. Row 1 keeps the positions alone, which makes it
            // the unconditioned side of the guidance.
            if (b == 0) addRows(dst, t.textEmb.row(textIds[static_cast<std::size_t>(j)]), t.textPos.row(j), h);
            else std::memcpy(dst, t.textPos.row(j), static_cast<std::size_t>(h) * 4);
        }
        // The start entry is written twice, both times with speech position 0.
        for (std::int64_t j = 0; j < 2; ++j)
            std::memcpy(row + (c + n + j) * h, start.data(), static_cast<std::size_t>(h) * 4);
    }
    return embeds;
}

void ChatterboxSynthesizer::fillStepEmbeds(const MLMultiArray& input, int token, int step) const {
    const ChatterboxTables& t = models_->tables;
    const std::int64_t h = dims_.hiddenSize;
    float* p = floats(input);
    // Position 0 belongs to the start token, so the token drawn in step 0 takes position 1. Both
    // rows get the same values, because they differ only in the text already held in the cache.
    addRows(p, t.speechEmb.row(token), t.speechPos.row(step + 1), h);
    std::memcpy(p + h, p, static_cast<std::size_t>(h) * 4);
}

ChatterboxSynthesizer::Result ChatterboxSynthesizer::synthesize(const std::string& text, const std::string& language,
                                                                float cfgWeight, float temperature,
                                                                float repetitionPenalty, float minP, float topP,
                                                                std::uint64_t seed) const {
    const ChatterboxModels& m = *models_;
    const std::string lang = platform::system::unicode::toLower(language);
    if (!C::supportedLanguages().count(lang)) throw ChatterboxError::unsupportedLanguage(lang);
    // The bundle was checked at load; checking again against these
    // dimensions keeps every row read below inside its table.
    ChatterboxTables::validate(m.tables, m.voice, dims_);

    // Start and stop markers enclose the encoded text and count towards its length n, also in the
    // textTooLong error.
    std::vector<std::int64_t> ids{C::startTextToken};
    for (std::int64_t id : m.tokenizer->encode(ChatterboxTokenizer::puncNorm(text), lang)) {
        // The id is used as a row index in buildPrefillEmbeds, so it is checked before it gets
        // there.
        if (id < 0 || id >= m.tables.textEmb.rows)
            throw ChatterboxError::processingFailed("text id " + std::to_string(id) + " has no embedding row");
        ids.push_back(id);
    }
    ids.push_back(C::stopTextToken);
    const int c = static_cast<int>(m.voice.condEmb.rows);
    const int n = static_cast<int>(ids.size());
    // The two extra places are the start entries: 34 conditioning rows and 60 ids fill 96
    // positions.
    const int filled = c + n + 2;
    if (filled > dims_.prefillLength) throw ChatterboxError::textTooLong(n, dims_.prefillLength - 2 - c);

    Result result;
    const std::size_t vocab = C::outputVocabSize;
    const std::size_t ctx = static_cast<std::size_t>(dims_.maxContext);
    auto started = Clock::now();
    const ml::MLDictionaryFeatureProvider prefillInput(
        {{"inputs_embeds", buildPrefillEmbeds(ids)}, {"input_len", ChatterboxMLSupport::int32Scalar(filled)}});
    const auto prefillOut = m.prefill.prediction(prefillInput);
    const auto alignAttn = prefillOut.multiArray("align_attn");
    const auto kvK = prefillOut.multiArray("kv_k");
    const auto kvV = prefillOut.multiArray("kv_v");
    if (!prefillOut.multiArray("logits") || !alignAttn || !kvK || !kvV)
        throw ChatterboxError::processingFailed("prefill outputs missing");
    result.prefillSeconds = secondsSince(started);

    // The state is made anew for the call and seeded before the first decode step, which continues
    // from the prefill's cache.
    const ml::MLState state = m.decode.makeState();
    ChatterboxMLSupport::seedState(state, *kvK, *kvV, dims_.layerCount, dims_.layerElements(2));

    started = Clock::now();
    // The text sits behind the c conditioning rows, so its columns in an attention row run from c
    // up to, but not including, c + n.
    ChatterboxAlignmentAnalyzer monitor(c, c + n, C::stopSpeechToken);
    std::vector<float> logits =
        ChatterboxMLSupport::outputFloats(prefillOut, "logits", 2 * vocab, "prefill outputs missing");
    std::vector<std::vector<float>> pending = prefillAlignRows(*alignAttn, filled, dims_.maxContext);
    SplitMix64 rng(seed);
    const MLMultiArray stepEmbeds({2, 1, dims_.hiddenSize}, MLMultiArrayDataType::Float32);
    const MLMultiArray curLen({1}, MLMultiArrayDataType::Int32);
    const ml::MLDictionaryFeatureProvider stepInput({{"inputs_embeds", stepEmbeds}, {"cur_len", curLen}});
    ml::MLDictionaryFeatureProvider stepOut;

    // Step s writes cache position filled + s, which has to stay inside the context. With a
    // context of 1000 and 96 filled, 903 steps remain before maxNewTokens is applied; at least one
    // step is always tried.
    const int limit = std::max(1, std::min(dims_.maxContext - 1 - filled, C::maxNewTokens));
    // The start token opens the history, so the monitor has a last token in step 0 and the
    // repetition penalty covers it as well.
    std::vector<int> generated{C::startSpeechToken};
    std::vector<int> speech;
    std::vector<float> guided(vocab);
    for (int s = 0;; ++s) {
        for (std::size_t i = 0; i < vocab; ++i) {
            const float cond = logits[i], uncond = logits[vocab + i];
            // Guidance pushes away from the textless row: 2 and 1 with a weight of 0.5 give 2.5. A
            // weight of 0 leaves the conditioned logit unchanged.
            guided[i] = cond + cfgWeight * (cond - uncond);
        }
        monitor.step(guided, pending, generated.back());
        const int token = sample(guided, generated, temperature, repetitionPenalty, minP, topP, rng);
        generated.push_back(token);
        // The stop token ends the loop before it is decoded or added to speech.
        if (token == C::stopSpeechToken) {
            result.decodeSteps = s + 1;
            break;
        }
        // A token outside the speech vocabulary is withheld from the flow stage but still fed to
        // the decoder, so the step count and the cache stay aligned.
        if (token < C::speechVocabSize) speech.push_back(token);
        // stepInput was built over these two arrays before the loop, so writing them in place is
        // how the new token reaches the model.
        fillStepEmbeds(stepEmbeds, token, s);
        *static_cast<std::int32_t*>(curLen.dataPointer()) = filled + s;
        m.decode.predict(stepInput, state, {}, stepOut);
        // At the limit the loop ends without reading the last output; the token drawn in this step
        // has already been kept.
        if (s + 1 == limit) {
            result.decodeSteps = limit;
            break;
        }
        logits = ChatterboxMLSupport::outputFloats(stepOut, "logits", 2 * vocab, "decode outputs missing");
        const std::vector<float> align =
            ChatterboxMLSupport::outputFloats(stepOut, "align_attn", kHeads * ctx, "decode outputs missing");
        // The first round hands the monitor two prefill rows, later ones a single row. It is one
        // column longer each time, as the token just decoded can be attended to as well.
        pending.assign(1, decodeAlignRow(align, filled + s + 1, dims_.maxContext));
    }
    result.decodeSeconds = secondsSince(started);

    const int tokens = static_cast<int>(speech.size());
    const int prompt = static_cast<int>(m.voice.promptTokens.size());
    if (tokens == 0) throw ChatterboxError::processingFailed("no speech tokens generated");
    // A token needs one place in the token bucket and two frames in the mel bucket, so the tighter
    // of the two decides: 500 tokens and 1000 frames both allow 500, from which the prompt takes
    // its share.
    const int bucket = std::min(dims_.flowTokenBucket, dims_.melFrameBucket / 2);
    if (prompt + tokens > bucket) throw ChatterboxError::generationTooLong(tokens, bucket - prompt);

    started = Clock::now();
    const MLMultiArray mel =
        ChatterboxStages::runFlow(m.flow, m.voice, speech, dims_.flowTokenBucket, dims_.melFrameBucket, rng);
    result.flowSeconds = secondsSince(started);
    started = Clock::now();
    // Only the generated tokens count here, at two frames each; the stage skips the prompt's
    // frames itself.
    result.samples = ChatterboxStages::runVocoder(m.vocoder, m.voice, mel, 2 * tokens, dims_.melFrameBucket, rng);
    result.vocoderSeconds = secondsSince(started);
    result.tokenCount = tokens;
    return result;
}

}  // namespace zuruduve
