/*
 * Turns one text into audio samples with four models in a fixed order: duration predictor, text
 * encoder, vector estimator, vocoder. The predicted duration sets the length of a random latent,
 * which the estimator refines step by step using the text embedding and the style, and the vocoder
 * turns the result into a waveform that is cut to that duration. The models come from the shared
 * store on each call, so it must be loaded before infer() runs. Working data is local to infer().
 */
#include "zuruduve/TTS/Supertonic3/Supertonic3Synthesizer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>

#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "platform/system/CancellationToken.hpp"
#include "platform/system/Error.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3Error.hpp"
#include "zuruduve/TTS/Supertonic3/Supertonic3ModelStore.hpp"

namespace zuruduve {

using ml::MLDictionaryFeatureProvider;
using ml::MLFeatureValue;
using ml::MLMultiArray;
using ml::MLMultiArrayDataType;

namespace {

// The first dimension is replaced by 1 for the batch of one text: {4, 50, 256} becomes {1, 50,
// 256}, and an empty or one-entry list becomes {1}. makeFloat32 then throws unless the style's
// value count matches that product.
std::vector<std::int64_t> styleShape(const std::vector<std::int64_t>& dims) {
    std::vector<std::int64_t> shape{1};
    if (dims.size() > 1) shape.insert(shape.end(), dims.begin() + 1, dims.end());
    return shape;
}

MLMultiArray output(const MLDictionaryFeatureProvider& out, const char* name, const char* stage) {
    if (auto array = out.multiArray(name)) return *array;
    throw Supertonic3Error::inferenceFailed(stage, std::string("missing '") + name + "' output");
}

}  // namespace

Supertonic3Synthesizer::Supertonic3Synthesizer(AppLogger logger, std::shared_ptr<Supertonic3ModelStore> store,
                                               Supertonic3UnicodeProcessor processor)
    : logger_(std::move(logger)), store_(std::move(store)), processor_(std::move(processor)) {}

// Failures are rethrown as inferenceFailed with the stage name, so the caller learns which model
// failed; cancellation keeps its own type.
MLDictionaryFeatureProvider Supertonic3Synthesizer::predict(const std::string& stage, const ml::MLModel& model,
                                                            const ml::MLFeatureProvider& inputs) {
    try {
        return model.prediction(inputs);
    } catch (const CancellationError&) {
        throw;
    } catch (...) {
        throw Supertonic3Error::inferenceFailed(stage, describeError(std::current_exception()));
    }
}

MLMultiArray Supertonic3Synthesizer::makeInt32(const std::vector<std::int32_t>& values,
                                               const std::vector<std::int64_t>& shape) {
    try {
        return Supertonic3MultiArray::makeInt32(values, shape);
    } catch (const std::exception& e) {
        throw Supertonic3Error::invalidTensorShape("tensor", Supertonic3Error::shapeText(shape),
                                                   "len=" + std::to_string(values.size()) + " (" + e.what() + ")");
    }
}

MLMultiArray Supertonic3Synthesizer::makeFloat32(const std::vector<float>& values,
                                                 const std::vector<std::int64_t>& shape) {
    try {
        return Supertonic3MultiArray::makeFloat32(values, shape);
    } catch (const std::exception& e) {
        throw Supertonic3Error::invalidTensorShape("tensor", Supertonic3Error::shapeText(shape),
                                                   "len=" + std::to_string(values.size()) + " (" + e.what() + ")");
    }
}

// Returns the array itself when it already has this shape as contiguous Float32; otherwise its
// values are copied into a new array. Only the element count must agree, and the order of the
// values is kept.
MLMultiArray Supertonic3Synthesizer::reshape(const MLMultiArray& array, const std::vector<std::int64_t>& shape) {
    std::int64_t n = 1;
    for (auto d : shape) n *= d;
    if (array.count() != n)
        throw Supertonic3Error::invalidTensorShape("vector_estimator", Supertonic3Error::shapeText(shape),
                                                   "count=" + std::to_string(array.count()));
    if (array.shape() == shape && array.dataType() == MLMultiArrayDataType::Float32 && array.isContiguous())
        return array;
    return makeFloat32(Supertonic3MultiArray::extractFloats(array), shape);
}

Supertonic3Synthesizer::Result Supertonic3Synthesizer::infer(const std::string& text, const std::string& language,
                                                             const Supertonic3VoiceStyle& style, int totalSteps,
                                                             float speed,
                                                             const Supertonic3LatentSampler::Generator& rng) const {
    // 1-3: the id row, the mask and the two style tensors.
    const auto encoded = processor_.encode({text}, {language});
    // The processor's ids go to the models as Int32; out-of-range ids stop at the limits instead
    // of wrapping to some other id.
    std::vector<std::int32_t> ids;
    ids.reserve(encoded.ids[0].size());
    for (auto id : encoded.ids[0])
        ids.push_back(static_cast<std::int32_t>(std::clamp<std::int64_t>(
            id, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max())));
    const std::int64_t width = static_cast<std::int64_t>(ids.size());
    const MLMultiArray textIds = makeInt32(ids, {1, width});
    const MLMultiArray textMask = makeFloat32(encoded.mask[0][0], {1, 1, width});
    const MLMultiArray styleTtl = makeFloat32(style.ttlValues, styleShape(style.ttlDims));
    const MLMultiArray styleDp = makeFloat32(style.dpValues, styleShape(style.dpDims));
    // Checked before the first prediction, so a bad count costs no model run. Zero is allowed and
    // skips the refinement loop.
    if (totalSteps < 0)
        throw Supertonic3Error::inferenceFailed("vector_estimator",
                                                "totalSteps must not be negative (" + std::to_string(totalSteps) + ")");

    // 4: duration, after the speed rule.
    const auto durationOut = predict("duration_predictor", store_->durationPredictor(),
                                     MLDictionaryFeatureProvider({{"text_ids", MLFeatureValue::withMultiArray(textIds)},
                                                                  {"text_mask", MLFeatureValue::withMultiArray(textMask)},
                                                                  {"style_dp", MLFeatureValue::withMultiArray(styleDp)}}));
    const auto raw = Supertonic3MultiArray::extractFloats(output(durationOut, "duration", "duration_predictor"));
    // Speed divides the predicted seconds: 3.0 at speed 1.5 gives 2.0. The floor of 0.05 keeps a
    // zero or negative speed from dividing by zero or giving a negative length.
    const float divisor = std::max(speed, 0.05f);
    std::vector<float> durations;
    // The pipeline runs a batch of one text: the first value is its duration.
    if (!raw.empty()) {
        const float q = raw[0] / divisor;
        // std::max(NaN, 0.05f) returns NaN, because comparisons with NaN are false, so NaN needs
        // its own test. It also catches a NaN speed, which passes the max above in the same way.
        durations.push_back(std::isnan(q) ? 0.05f : std::max(q, 0.05f));
    }

    // 5: text embedding.
    const auto encoderOut = predict("text_encoder", store_->textEncoder(),
                                    MLDictionaryFeatureProvider({{"text_ids", MLFeatureValue::withMultiArray(textIds)},
                                                                 {"text_mask", MLFeatureValue::withMultiArray(textMask)},
                                                                 {"style_ttl", MLFeatureValue::withMultiArray(styleTtl)}}));
    const MLMultiArray textEmb = output(encoderOut, "text_emb", "text_encoder");

    // 6-7: the initial latent.
    const auto config = store_->config();
    // The frame count is rounded up: with 3000 samples per chunk, 6001 samples need (6001 + 2999)
    // / 3000 = 3 frames. The test runs before sampleNoisyLatent() so that an extreme prediction
    // can't ask for a huge latent.
    for (float d : durations) {
        const auto samples = Supertonic3LatentSampler::sampleCount(d, config.ae.sampleRate);
        const std::int64_t chunk = config.ae.baseChunkSize * config.ttl.chunkCompressFactor;
        if (samples && chunk > 0 && (*samples + chunk - 1) / chunk > maxLatentFrames)
            throw Supertonic3Error::inferenceFailed("duration_predictor",
                                                    "predicted duration is longer than " +
                                                        std::to_string(maxLatentFrames) + " latent frames");
    }
    auto sample = Supertonic3LatentSampler::sampleNoisyLatent(durations, config.ae.sampleRate, config.ae.baseChunkSize,
                                                              config.ttl.chunkCompressFactor, config.ttl.latentDim, rng);
    const std::int64_t B = sample.batch, C = sample.channels, L = sample.length;

    // 8-10: the estimator and its padded frame count.
    auto [estimator, P] = store_->vectorEstimator(L);
    // From here on P >= L holds, and padding and cropping are needed only when P is larger.
    if (P < L)
        throw Supertonic3Error::inferenceFailed("vector_estimator", "padded length " + std::to_string(P) +
                                                                        " is shorter than the latent (" +
                                                                        std::to_string(L) + ")");
    std::vector<float> latent = std::move(sample.noise);
    std::vector<float> latentMask = std::move(sample.mask);
    // The latent is stored row by row, one row of L frames per batch and channel, so zeros can't
    // just be appended at the end. With L = 200 and P = 256, row 1 moves from offset 200 to 256,
    // and zeros fill 456 to 511.
    if (P > L) {
        std::vector<float> padded(static_cast<std::size_t>(B * C * P), 0.0f);
        for (std::int64_t row = 0; row < B * C; ++row)
            std::copy_n(latent.begin() + row * L, L, padded.begin() + row * P);
        latent = std::move(padded);
        // The mask is padded the same way, with zeros for the added frames.
        std::vector<float> paddedMask(static_cast<std::size_t>(B * P), 0.0f);
        for (std::int64_t b = 0; b < B; ++b)
            std::copy_n(latentMask.begin() + b * L, L, paddedMask.begin() + b * P);
        latentMask = std::move(paddedMask);
    }
    const std::vector<std::int64_t> latentShape{B, C, P};
    MLMultiArray current = makeFloat32(latent, latentShape);

    // 11: refinement.
    if (totalSteps > 0) {
        // Inputs that stay the same for all steps are built once; the loop replaces only
        // noisy_latent and current_step.
        MLDictionaryFeatureProvider inputs({{"text_emb", MLFeatureValue::withMultiArray(textEmb)},
                                            {"style_ttl", MLFeatureValue::withMultiArray(styleTtl)},
                                            {"latent_mask", MLFeatureValue::withMultiArray(makeFloat32(latentMask, {B, 1, P}))},
                                            {"text_mask", MLFeatureValue::withMultiArray(textMask)},
                                            {"total_step", MLFeatureValue::withMultiArray(
                                                               makeFloat32({static_cast<float>(totalSteps)}, {1}))}});
        // Each pass feeds the previous result back in. For 5 total steps, current_step runs from 0
        // to 4 while total_step stays 5.
        for (int step = 0; step < totalSteps; ++step) {
            platform::system::checkCancellation();
            inputs.set("noisy_latent", MLFeatureValue::withMultiArray(current));
            inputs.set("current_step", MLFeatureValue::withMultiArray(makeFloat32({static_cast<float>(step)}, {1})));
            const auto out = predict("vector_estimator", estimator, inputs);
            // Brings the output back to Float32 in {B, C, P}, so it can serve as the next input.
            current = reshape(output(out, "denoised_latent", "vector_estimator"), latentShape);
        }
    }

    // 12: crop the padding once.
    if (P > L) {
        // The inverse of the padding: the first L of every P values are kept, so row 1 moves back
        // from 256 to 200 and the vocoder gets no padded frames.
        const auto values = Supertonic3MultiArray::extractFloats(current);
        std::vector<float> cropped(static_cast<std::size_t>(B * C * L));
        for (std::int64_t row = 0; row < B * C; ++row)
            std::copy_n(values.begin() + row * P, L, cropped.begin() + row * L);
        current = makeFloat32(cropped, {B, C, L});
    }

    // 13-14: vocoder and the cut to the predicted length.
    const auto vocoderOut = predict("vocoder", store_->vocoder(),
                                    MLDictionaryFeatureProvider({{"latent", MLFeatureValue::withMultiArray(current)}}));
    auto samples = Supertonic3MultiArray::extractFloats(output(vocoderOut, "wav", "vocoder"));
    Result result;
    result.duration = durations.empty() ? 0.0f : durations[0];
    // The shorter of waveform and predicted length wins: 50000 samples with a limit of 48000 are
    // cut to 48000, and 40000 stay 40000 with no silence added. If the limit is 0, n is 0 and the
    // samples are left whole.
    const auto limit = Supertonic3LatentSampler::sampleCount(result.duration, config.ae.sampleRate).value_or(0);
    const auto n = std::min<std::int64_t>(static_cast<std::int64_t>(samples.size()), limit);
    if (n >= 1) samples.resize(static_cast<std::size_t>(n));
    result.samples = std::move(samples);
    return result;
}

}  // namespace zuruduve
