/*
 * Runs one synthesis pass from token ids and a 24 kHz clip to 48 kHz samples. The clip is levelled
 * and turned into mel frames, whose number per prompt token sets the length of the new speech. The
 * text encoder's embeddings are spread over the frames, the flow decoder refines seeded noise into
 * mel features under that conditioning, and the vocoder renders the part after the prompt. Arrays
 * have fixed sizes, so masks and zero filling mark what is unused. The store must have loaded its
 * models before a pass gets past its input checks.
 */
#include "zuruduve/TTS/LuxTts/LuxTtsSynthesizer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <numbers>

#include "platform/system/Error.hpp"
#include "platform/system/NumberFormat.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"
#include "zuruduve/Shared/MLMultiArrayExtensions.hpp"
#include "zuruduve/TTS/Chatterbox/Pipeline/SplitMix64.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsConstants.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsError.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsMelExtractor.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsModelStore.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsSolver.hpp"

namespace zuruduve {

using ml::MLDictionaryFeatureProvider;
using ml::MLFeatureValue;
using ml::MLMultiArray;
using ml::MLMultiArrayDataType;
using C = LuxTtsConstants;

namespace {

std::string listText(const std::vector<std::int64_t>& values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) out += (i ? ", " : "") + std::to_string(values[i]);
    return out + "]";
}

// A missing output becomes an inferenceFailed error that names the stage, not an empty array that
// fails later.
MLMultiArray outputArray(const MLDictionaryFeatureProvider& out, const char* name, const std::string& stage,
                         const char* missing) {
    if (auto array = out.multiArray(name)) return *array;
    throw LuxTtsError::inferenceFailed(stage, missing);
}

}  // namespace

LuxTtsSynthesizer::LuxTtsSynthesizer(std::shared_ptr<LuxTtsModelStore> store) : store_(std::move(store)) {}

// Box-Muller, keeping only the cosine half, so each value costs two draws. The same seed therefore
// gives the same leading values whatever the count. Seed 0 is swapped for a fixed constant and is
// just as repeatable.
std::vector<float> LuxTtsSynthesizer::gaussianNoise(std::uint64_t seed, std::size_t count) {
    SplitMix64 rng(seed == 0 ? 0xdeadbeefcafebabeULL : seed);
    const auto uniform = [&rng] {
        const double u = rng.nextUniform();
        // log(0) would be minus infinity. The smallest normal double instead caps the magnitude at
        // about 37.6.
        return u == 0.0 ? std::numeric_limits<double>::min() : u;
    };
    std::vector<float> out(count);
    for (auto& v : out) {
        // Two separate statements fix the order of the draws; inside one expression the order
        // would be unspecified and the noise could differ between builds.
        const double u1 = uniform();
        const double u2 = uniform();
        v = static_cast<float>(std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2));
    }
    return out;
}

// The zero fill matters: callers write only the used part and leave padding tokens, frames past F
// and the speech condition after the prompt at zero.
MLMultiArray LuxTtsSynthesizer::makeArray(const std::vector<std::int64_t>& shape, MLMultiArrayDataType dataType) {
    try {
        MLMultiArray array(shape, dataType);
        resetData(array, 0);
        return array;
    } catch (...) {
        throw LuxTtsError::inferenceFailed("allocation", describeError(std::current_exception()));
    }
}

// Wraps a model failure in an error carrying the stage name, but lets cancellation through
// unchanged so that it is not reported as an inference fault.
MLDictionaryFeatureProvider LuxTtsSynthesizer::predict(const std::string& stage, const ml::MLModel& model,
                                                       std::map<std::string, MLFeatureValue> inputs) {
    try {
        return model.prediction(MLDictionaryFeatureProvider(std::move(inputs)));
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        throw LuxTtsError::inferenceFailed(stage, describeError(std::current_exception()));
    }
}

// Packs the last two dimensions into a dense buffer, reading index 0 of any leading ones. Rows may
// be padded in the source: with a stride of 128 and a row length of 100, row 2 is read from offset
// 256 and written at 200.
void LuxTtsSynthesizer::copyRows(const MLMultiArray& from, float* into, std::int64_t rowCount, std::int64_t rowLength,
                                 const std::string& stage) {
    const auto& shape = from.shape();
    const auto& strides = from.strides();
    const std::size_t rank = shape.size();
    // Checked before the pointer is used, since the raw copies below would read wrong or
    // out-of-range memory for another type, a smaller shape or a spaced-out last dimension.
    const bool fits = from.dataType() == MLMultiArrayDataType::Float32 && rank >= 2 && strides.size() == rank &&
                      strides[rank - 1] == 1 && shape[rank - 1] >= rowLength && shape[rank - 2] >= rowCount;
    if (!fits)
        throw LuxTtsError::inferenceFailed(
            stage, "unexpected output layout: shape " + listText(shape) + " strides " + listText(strides) + " dtype " +
                       std::to_string(static_cast<std::int32_t>(from.dataType())) + " for " +
                       std::to_string(rowCount) + "\u00d7" + std::to_string(rowLength) + " read");
    const float* base = static_cast<const float*>(from.dataPointer());
    const std::int64_t rowStride = strides[rank - 2];
    for (std::int64_t r = 0; r < rowCount; ++r)
        std::memcpy(into + r * rowLength, base + r * rowStride, static_cast<std::size_t>(rowLength) * sizeof(float));
}

// The prompt is taken by value because it is cut and scaled in place. G, the number of new frames,
// comes from the prompt's own pace: 300 prompt frames, 50 prompt tokens and 80 text tokens at
// speed 1 give G = 480.
LuxTtsSynthesisResult LuxTtsSynthesizer::synthesize(const std::vector<std::int32_t>& promptTokenIds,
                                                    const std::vector<std::int32_t>& textTokenIds,
                                                    std::vector<float> prompt, float speed,
                                                    std::uint64_t seed) const {
    // 1-8: every input check before any model runs.
    if (promptTokenIds.empty()) throw LuxTtsError::tokenizerFailed("prompt produced no tokens");
    if (textTokenIds.empty()) throw LuxTtsError::tokenizerFailed("text produced no tokens");
    if (prompt.empty()) throw LuxTtsError::invalidPromptAudio("no samples");
    // Written as a negation so that NaN is refused as well.
    if (!(speed > 0))
        throw LuxTtsError::invalidPromptAudio("speed must be > 0 (got " + platform::system::formatFloat(speed) + ")");
    // A long clip is cut, not refused. Cutting first means the level, the mel frames and the pace
    // are measured on the same kept samples.
    if (prompt.size() > static_cast<std::size_t>(C::maxPromptSamples)) prompt.resize(C::maxPromptSamples);

    // Before the level check: NaN would read as silence.
    LuxTtsMelExtractor::requireFinite(prompt);
    double sumSquares = 0;
    for (float s : prompt) sumSquares += static_cast<double>(s) * s;
    const double meanSquare = sumSquares / static_cast<double>(prompt.size());
    if (!(meanSquare > 0)) throw LuxTtsError::invalidPromptAudio("prompt audio is silent");
    const float rms = static_cast<float>(std::sqrt(meanSquare));
    // Only a clip quieter than the target is raised; a louder one is left alone. At half the
    // target level the gain is 2, and the output is halved again at the end.
    const bool lifted = rms < C::targetRms;
    if (lifted) {
        const float gain = C::targetRms / rms;
        for (auto& s : prompt) s *= gain;
    }

    const auto promptMel = LuxTtsMelExtractor().extract(prompt);
    if (promptMel.empty()) throw LuxTtsError::invalidPromptAudio("prompt too short for one mel frame");
    const int P = static_cast<int>(promptMel.size());

    const std::size_t totalTokens = promptTokenIds.size() + textTokenIds.size();
    // One slot is held back for the pad token at index N, whose embedding is read for the leftover
    // frames.
    if (totalTokens > static_cast<std::size_t>(C::maxTokens - 1))
        throw LuxTtsError::inputTooLong("prompt + text tokens " + std::to_string(totalTokens) + " + pad slot > " +
                                        std::to_string(C::maxTokens));
    const int N = static_cast<int>(totalTokens);
    const int Np = static_cast<int>(promptTokenIds.size());
    const int Nt = static_cast<int>(textTokenIds.size());

    // Compared in double, so an estimate beyond any integer is refused too.
    const double estimate = LuxTtsSolver::generatedFramesEstimate(P, Np, Nt, static_cast<double>(speed));
    const double framesEstimate = P + estimate;
    if (framesEstimate > C::maxFrames)
        throw LuxTtsError::inputTooLong(
            "features length " +
            (framesEstimate < 9.0e18 ? std::to_string(static_cast<std::int64_t>(framesEstimate))
                                     : platform::system::formatDouble(framesEstimate)) +
            " > " + std::to_string(C::maxFrames) + " frames (shorter text or shorter prompt required)");
    // The cast is in range only because the limit check above has already refused large estimates.
    const int G = static_cast<int>(estimate);
    const int F = P + G;
    // The output spans G - 1 hops, so a single frame would yield no samples. An infinite speed
    // also ends here, with an estimate of 0.
    if (G < 2)
        throw LuxTtsError::tokenizerFailed("estimated only " + std::to_string(G) +
                                           " generated frames \u2014 text too short");
    int B = 0;
    // Takes the first bucket that fits, so the list must be in ascending order; the error below
    // also treats its last entry as the largest. With buckets 282 and 555, G = 283 goes to 555.
    for (int bucket : C::vocoderBuckets)
        if (bucket >= G) {
            B = bucket;
            break;
        }
    if (B == 0)
        throw LuxTtsError::inputTooLong("generated frames " + std::to_string(G) +
                                        " exceed the largest vocoder bucket (" +
                                        std::to_string(C::vocoderBuckets.back()) + ")");

    // 9-10: text encoder.
    const std::int64_t D = C::featDim;
    const MLMultiArray tokens = makeArray({1, C::maxTokens}, MLMultiArrayDataType::Int32);
    const MLMultiArray tokenMask = makeArray({1, C::maxTokens}, MLMultiArrayDataType::Float32);
    {
        auto* ids = static_cast<std::int32_t*>(tokens.dataPointer());
        std::copy(promptTokenIds.begin(), promptTokenIds.end(), ids);
        std::copy(textTokenIds.begin(), textTokenIds.end(), ids + Np);
        auto* mask = static_cast<float*>(tokenMask.dataPointer());
        // 1 marks padding and 0 a real token. Slot N is masked too, although its output row is
        // still used.
        std::fill(mask + N, mask + C::maxTokens, 1.0f);
    }
    const ml::MLModel encoder = store_->textEncoder();
    const auto encoded = predict("TextEncoder", encoder, {{"tokens", tokens}, {"padding_mask", tokenMask}});
    // N + 1 rows: one per token plus the pad slot that tokensIndex gives to frames left over by
    // the division.
    std::vector<float> embeddings(static_cast<std::size_t>((N + 1) * D));
    copyRows(outputArray(encoded, "token_embeds", "TextEncoder", "no token_embeds"), embeddings.data(), N + 1, D,
             "TextEncoder");

    // 11: conditions and mask.
    const std::vector<std::int64_t> frameShape{1, C::maxFrames, D};
    const MLMultiArray textCondition = makeArray(frameShape, MLMultiArrayDataType::Float32);
    const MLMultiArray speechCondition = makeArray(frameShape, MLMultiArrayDataType::Float32);
    const MLMultiArray frameMask = makeArray({1, C::maxFrames}, MLMultiArrayDataType::Float32);
    // Throws degenerateDuration when there are fewer frames than tokens.
    const auto map = LuxTtsSolver::tokensIndex(N, F);
    {
        auto* text = static_cast<float*>(textCondition.dataPointer());
        for (int k = 0; k < F; ++k)
            std::memcpy(text + k * D, embeddings.data() + map[static_cast<std::size_t>(k)] * D,
                        static_cast<std::size_t>(D) * sizeof(float));
        auto* speech = static_cast<float*>(speechCondition.dataPointer());
        // Only the first P frames carry the voice to copy; the rest stay zero, as those are the
        // frames to be generated. featScale is divided out again before the vocoder.
        for (int p = 0; p < P; ++p)
            for (std::int64_t c = 0; c < D; ++c)
                speech[p * D + c] = promptMel[static_cast<std::size_t>(p)][static_cast<std::size_t>(c)] * C::featScale;
        auto* mask = static_cast<float*>(frameMask.dataPointer());
        std::fill(mask + F, mask + C::maxFrames, 1.0f);
    }

    // 12-13: the initial state and the schedule.
    const std::size_t stateCount = static_cast<std::size_t>(F) * static_cast<std::size_t>(D);
    // Covers the prompt frames too, since the decoder works on all F frames; the prompt part is
    // dropped after the last step.
    std::vector<float> state = gaussianNoise(seed, stateCount);
    const MLMultiArray x = makeArray(frameShape, MLMultiArrayDataType::Float32);
    const MLMultiArray t = makeArray({1}, MLMultiArrayDataType::Float32);
    const MLMultiArray guidance = makeArray({1}, MLMultiArrayDataType::Float32);
    *static_cast<float*>(guidance.dataPointer()) = C::guidanceScale;
    const auto times = LuxTtsSolver::timeSteps(C::numSteps, C::tShift);

    // 14-15: flow decoder.
    const ml::MLModel decoder = store_->fmDecoder();
    std::vector<float> velocity(stateCount);
    // Only t and x change between steps; the conditions, mask and guidance arrays are reused. The
    // schedule has numSteps + 1 points, so i + 1 is valid on the last step.
    for (int i = 0; i < C::numSteps; ++i) {
        const std::string stage = "FmDecoder step " + std::to_string(i);
        const float tCur = static_cast<float>(times[static_cast<std::size_t>(i)]);
        const float tNext = static_cast<float>(times[static_cast<std::size_t>(i) + 1]);
        *static_cast<float*>(t.dataPointer()) = tCur;
        // Writes the first F rows; the rows behind them keep the zeros from makeArray and are
        // masked.
        std::memcpy(x.dataPointer(), state.data(), stateCount * sizeof(float));
        const auto out = predict(stage, decoder,
                                 {{"t", t},
                                  {"x", x},
                                  {"text_condition", textCondition},
                                  {"speech_condition", speechCondition},
                                  {"guidance_scale", guidance},
                                  {"padding_mask", frameMask}});
        copyRows(outputArray(out, "v", stage, "no v output"), velocity.data(), F, D, stage);
        LuxTtsSolver::anchorEulerUpdate(state.data(), velocity.data(), stateCount, tCur, tNext,
                                        i == C::numSteps - 1);
    }

    // 16-17: vocoder over the generated frames only, channel-major.
    const MLMultiArray mel = makeArray({1, D, B}, MLMultiArrayDataType::Float32);
    {
        auto* m = static_cast<float*>(mel.dataPointer());
        const float scale = 1.0f / C::featScale;
        // Transposes from frame-major state to channel-major mel, where each channel has B
        // columns. With G = 200 and B = 282, columns 200 to 281 are filled with silence so that
        // the padding is not read as sound.
        for (std::int64_t c = 0; c < D; ++c) {
            float* row = m + c * B;
            // Starting at P skips the prompt, which would otherwise be spoken again in the result.
            for (int j = 0; j < G; ++j) row[j] = state[static_cast<std::size_t>((P + j) * D + c)] * scale;
            std::fill(row + G, row + B, C::silenceLogMel);
        }
    }
    const std::string vocoderStage = "Vocoder" + std::to_string(B);
    // The first pass to need this bucket also pays for loading its model.
    const ml::MLModel vocoder = store_->vocoder(B);
    const auto vocoded = predict(vocoderStage, vocoder, {{"mel", mel}});
    const MLMultiArray audio = outputArray(vocoded, "audio", vocoderStage, "no audio output");

    // 18-19: the used samples, clipped and returned to the clip's loudness.
    const std::int64_t available = audio.shape().empty() ? audio.count() : audio.shape().back();
    // Drops the sound of the silent padding: G = 200 keeps at most 199 hops, or fewer if the model
    // returned less.
    const std::int64_t L = std::min<std::int64_t>(available, static_cast<std::int64_t>(G - 1) * C::hop48k);
    LuxTtsSynthesisResult result;
    result.samples.resize(static_cast<std::size_t>(std::max<std::int64_t>(L, 0)));
    if (L > 0) copyRows(audio, result.samples.data(), 1, L, vocoderStage);
    const float restore = lifted ? rms / C::targetRms : 1.0f;
    for (auto& s : result.samples) {
        // Clipping comes before the gain is undone, so the limit applies at the level the models
        // worked at. The restore factor is below 1, so the result stays within -1 to 1.
        s = std::clamp(s, -1.0f, 1.0f);
        if (lifted) s *= restore;
    }
    logger_.info("LuxTTS synth: prompt " + std::to_string(P) + " frames, generated " + std::to_string(G) +
                 " frames (bucket " + std::to_string(B) + "), " + std::to_string(L) + " samples @48kHz");
    // redraws and residualPauses keep their zero defaults, since a single pass does not judge its
    // own pauses.
    result.sampleRate = C::outputSampleRate;
    result.promptFrames = P;
    result.generatedFrames = G;
    result.featuresLength = F;
    return result;
}

}  // namespace zuruduve
