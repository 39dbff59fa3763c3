/*
 * Runs one chunk through both models, with the sampling between them done here on the CPU.
 * synthesize() pads the tokens to the encoder's fixed length, turns the predicted log durations
 * into frame counts, and lets their total choose the synthesizer bucket. expandPrior() then fills
 * that bucket's latent input with seeded noise around the prior, and the resulting waveform is cut
 * to the real length and finished. The store must have its encoder loaded first. No state is kept
 * between calls, so the noise depends on the seed passed in and not on earlier chunks.
 */
#include "zuruduve/TTS/Inflect/InflectSynthesizer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <string>

#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLMultiArray.hpp"
#include "platform/system/Error.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"
#include "zuruduve/TTS/Inflect/InflectConstants.hpp"
#include "zuruduve/TTS/Inflect/InflectError.hpp"
#include "zuruduve/TTS/Inflect/InflectModelStore.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudArrays.hpp"

namespace zuruduve {

using ml::MLDictionaryFeatureProvider;
using ml::MLMultiArray;
using ml::MLMultiArrayDataType;

namespace {

constexpr std::size_t kTokens = InflectConstants::encoderTokens;
// Fade length at 24 kHz.
constexpr std::size_t kFadeSamples =
    static_cast<std::size_t>(InflectConstants::edgeFadeMs * InflectConstants::sampleRate / 1000.0);

// Gives every model failure the same error type, while a cancellation passes through unchanged.
MLDictionaryFeatureProvider predict(const ml::MLModel& model, MLDictionaryFeatureProvider inputs) {
    try {
        return model.prediction(inputs);
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        throw InflectError::predictionFailed(describeError(std::current_exception()));
    }
}

std::vector<float> readOutput(const MLDictionaryFeatureProvider& outputs, const std::string& name) {
    const std::optional<MLMultiArray> array = outputs.multiArray(name);
    if (!array) throw InflectError::predictionFailed("missing output '" + name + "'");
    // Only floating-point outputs are accepted; an integer array is reported instead of being
    // converted.
    switch (array->dataType()) {
        case MLMultiArrayDataType::Float32:
        case MLMultiArrayDataType::Float16:
        case MLMultiArrayDataType::Float64: return RaveziVudArrays::readFloats(*array);
        default: throw InflectError::predictionFailed("unsupported dtype for '" + name + "'");
    }
}

// The outputs are later indexed through raw pointers with no bounds check, so their sizes have to
// be verified first.
void requireAtLeast(const std::vector<float>& values, std::size_t need, const std::string& name) {
    if (values.size() < need)
        throw InflectError::predictionFailed("output '" + name + "' holds " + std::to_string(values.size()) +
                                             " values; expected at least " + std::to_string(need));
}

}  // namespace

float InflectSynthesizer::NoiseGenerator::nextUniform() {
    const std::uint64_t z = rng_.next();
    // Exact: the numerator has at most 24 significant bits.
    return static_cast<float>((z >> 40) + 1) * 0x1.0p-24f;
}

float InflectSynthesizer::NoiseGenerator::nextGaussian() {
    // Two uniforms yield two values, so every second call draws nothing. The order of draws and
    // the spare are part of what a seed reproduces; changing either changes the audio.
    if (hasSpare_) {
        hasSpare_ = false;
        return spare_;
    }
    const float u1 = nextUniform();
    const float u2 = nextUniform();
    const float rho = std::sqrt(-2.0f * std::log(u1));
    const float theta = 6.283185f * u2;
    spare_ = rho * std::sin(theta);
    hasSpare_ = true;
    return rho * std::cos(theta);
}

InflectSynthesizer::InflectSynthesizer(std::shared_ptr<InflectModelStore> store, InflectVariant variant)
    : store_(std::move(store)), variant_(variant) {}

std::vector<std::int64_t> InflectSynthesizer::durations(const float* logw, std::size_t n, float speed,
                                                        std::int64_t& total) {
    // Far above any bucket, yet summing n of them cannot overflow.
    constexpr std::int64_t cap = std::int64_t{1} << 40;
    // A higher speed shortens each token. With logw 1.0, exp gives 2.718, so speed 1 yields 3
    // frames and speed 2 yields ceil(1.359) = 2. A speed of zero makes the product non-finite and
    // ends in the throw below.
    const float r = 1.0f / speed;
    std::vector<std::int64_t> d(n, 0);
    total = 0;
    for (std::size_t j = 0; j < n; ++j) {
        const float frames = std::ceil(r * std::exp(logw[j]));
        // Must precede the cast: converting NaN or infinity to an integer is undefined behaviour.
        if (!std::isfinite(frames)) throw InflectError::inputProcessingFailed("predicted duration is not finite");
        if (frames <= 0.0f) continue;
        d[j] = frames >= static_cast<float>(cap) ? cap : static_cast<std::int64_t>(frames);
        total += d[j];
    }
    return d;
}

void InflectSynthesizer::expandPrior(const float* mP, const float* logsP, std::size_t tokenStride,
                                     const std::vector<std::int64_t>& durations, std::size_t channels,
                                     std::size_t frames, float noiseScale, std::uint64_t noiseSeed, float* zP) {
    // Noise is drawn only for frames that belong to a token, so for a given seed the values do not
    // depend on the bucket size.
    NoiseGenerator noise(noiseSeed);
    std::vector<float> mean(channels), sigma(channels);
    std::size_t t = 0;
    for (std::size_t j = 0; j < durations.size(); ++j) {
        if (durations[j] <= 0) continue;
        for (std::size_t c = 0; c < channels; ++c) {
            // Both priors are stored channel by channel, so one token's values lie tokenStride
            // apart.
            mean[c] = mP[c * tokenStride + j];
            sigma[c] = std::exp(logsP[c * tokenStride + j]);
        }
        // t runs on across tokens: durations {2, 0, 1} give frames 0 and 1 to token 0 and frame 2
        // to token 2. The test against frames keeps writes inside zP, and frames after the last
        // token keep the caller's zeros.
        for (std::int64_t k = 0; k < durations[j] && t < frames; ++k, ++t) {
            float* column = zP + t;
            for (std::size_t c = 0; c < channels; ++c) {
                const float e = noise.nextGaussian();
                // Consecutive channels of one frame lie frames apart in zP. A noiseScale of 0
                // leaves the plain mean.
                column[c * frames] = mean[c] + noiseScale * (e * sigma[c]);
            }
        }
    }
}

void InflectSynthesizer::finishAudio(std::vector<float>& samples) {
    const std::size_t n = samples.size();
    if (n >= 2) {
        // Half the length at most, so the two fades never overlap. With 100 samples the length is
        // 50: the first and last samples are multiplied by 0, and those 25 in from either end by
        // 0.5.
        const std::size_t length = std::min(kFadeSamples, n / 2);
        for (std::size_t i = 0; i < length; ++i) {
            const float g = static_cast<float>(i) / static_cast<float>(length);
            samples[i] *= g;
            samples[n - 1 - i] *= g;
        }
    }
    // std::fmax returns the other operand when one is NaN, so it has to be applied first for NaN
    // to become -1.
    for (float& s : samples) s = std::fmin(std::fmax(s, -1.0f), 1.0f);
}

std::vector<float> InflectSynthesizer::synthesize(const std::vector<std::int32_t>& tokens, float noiseScale,
                                                  float speed, std::uint64_t noiseSeed) const {
    const std::size_t n = tokens.size();
    if (n < 1 || n > kTokens)
        throw InflectError::inputProcessingFailed("token count " + std::to_string(n) + " out of range (1..." +
                                                  std::to_string(kTokens) + ")");
    MLMultiArray ids({1, static_cast<std::int64_t>(kTokens)}, MLMultiArrayDataType::Int32);
    MLMultiArray mask({1, 1, static_cast<std::int64_t>(kTokens)}, MLMultiArrayDataType::Float32);
    // Only the first n entries of ids and mask are written; the rest is padding and relies on new
    // arrays being zero-filled.
    std::memcpy(ids.dataPointer(), tokens.data(), n * sizeof(std::int32_t));
    std::fill_n(static_cast<float*>(mask.dataPointer()), n, 1.0f);

    const ml::MLModel encoder = store_->encoder();
    const auto encoded = predict(encoder, MLDictionaryFeatureProvider({{"tokens", ids}, {"x_mask", mask}}));
    const std::size_t channels = static_cast<std::size_t>(InflectConstants::interChannels(variant_));
    const std::vector<float> mP = readOutput(encoded, "m_p");
    const std::vector<float> logsP = readOutput(encoded, "logs_p");
    const std::vector<float> logw = readOutput(encoded, "logw");
    // The priors are indexed with a stride of kTokens, so they must cover the padded length, while
    // logw is read for the n real tokens only.
    requireAtLeast(mP, channels * kTokens, "m_p");
    requireAtLeast(logsP, channels * kTokens, "logs_p");
    requireAtLeast(logw, n, "logw");

    std::int64_t total = 0;
    const std::vector<std::int64_t> d = durations(logw.data(), n, speed, total);
    if (total < 1) throw InflectError::inputProcessingFailed("predicted zero total duration");
    // Checked before any bucket is loaded. It also ensures that a bucket exists and that the mask
    // fill below stays within it.
    if (total > InflectConstants::maxFrames) throw InflectError::durationOverflow(total, InflectConstants::maxFrames);

    const auto [synthesizer, bucket] = store_->synthesizer(total);
    const auto frames = static_cast<std::size_t>(bucket);
    MLMultiArray zP({1, static_cast<std::int64_t>(channels), bucket}, MLMultiArrayDataType::Float32);
    MLMultiArray yMask({1, 1, bucket}, MLMultiArrayDataType::Float32);
    std::fill_n(static_cast<float*>(yMask.dataPointer()), static_cast<std::size_t>(total), 1.0f);
    expandPrior(mP.data(), logsP.data(), kTokens, d, channels, frames, noiseScale, noiseSeed,
                static_cast<float*>(zP.dataPointer()));

    const auto generated = predict(synthesizer, MLDictionaryFeatureProvider({{"z_p", zP}, {"y_mask", yMask}}));
    std::vector<float> audio = readOutput(generated, "audio");
    // The synthesizer runs on the whole bucket, so the samples of its unused frames are cut off.
    // This comes before finishAudio() so that the closing fade falls on the end of the speech, not
    // on the padding.
    const auto keep = static_cast<std::size_t>(total) * InflectConstants::hopLength;
    if (audio.size() > keep) audio.resize(keep);
    finishAudio(audio);
    return audio;
}

}  // namespace zuruduve
