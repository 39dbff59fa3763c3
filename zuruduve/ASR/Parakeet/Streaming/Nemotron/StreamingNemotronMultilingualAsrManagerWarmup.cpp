// The multilingual recogniser's warm-up: every loaded encoder and step model
// runs once on neutral inputs, so no real chunk pays for a first prediction.
#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "platform/system/Error.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"

namespace zuruduve {

using ml::MLMultiArray;
using ml::MLMultiArrayDataType;
using Hold = platform::system::OperationLock::Hold;

namespace {

// Width of the decoder step given to the joint models, and the last dimension of the batched
// joint's encoder_proj.
constexpr std::int64_t stepWidth = 640;

// A new array, or none when it cannot be made.
std::optional<MLMultiArray> makeArray(std::vector<std::int64_t> shape, MLMultiArrayDataType type,
                                      std::optional<double> fill = std::nullopt) {
    // Cancellation is rethrown ahead of the general handler, so it ends the warm-up instead of
    // passing for an array that could not be made.
    try {
        MLMultiArray a(std::move(shape), type);
        // Only element 0 is written, so a fill suits one-element shapes such as {1} and {1, 1}.
        if (fill) a.setValue(0, *fill);
        return a;
    } catch (const CancellationError&) {
        throw;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

void StreamingNemotronMultilingualAsrManager::warmupModels() {
    // The lock is held for the whole warm-up. warmupModelsLocked does not take it, so its callers
    // must hold it already.
    Hold hold(operationLock_);
    warmupModelsLocked();
}

void StreamingNemotronMultilingualAsrManager::warmupModelsLocked() {
    const auto& s = state_;
    // Without the encoder, its three caches and both recurrent states nothing runs at all, and the
    // closing log line is not written.
    if (!s.encoder || !s.cacheChannel || !s.cacheTime || !s.cacheLen || !s.hState || !s.cState) return;
    const NemotronMultilingualStreamingConfig& config = s.config;
    const ml::MLPredictionOptions none;
    // A warm-up prediction's outcome, result or error, is dropped.
    const auto run = [&](std::string_view name, const ml::MLModel& model, ml::MLDictionaryFeatureProvider input,
                         const ml::MLPredictionOptions& options) {
        // One model's failure must not keep the later ones from running, so only cancellation gets
        // out. The output is local and nothing is copied from it into state_, so the dummy run
        // does not advance the stream's caches or states.
        try {
            ml::MLDictionaryFeatureProvider output;
            predict(name, model, input, options, output);
        } catch (const CancellationError&) {
            throw;
        } catch (const std::exception&) {
        }
    };

    // 1. Encoder, with the default prompt and the live caches.
    {
        // The length input equals totalMelFrames, so the encoder runs on a chunk of full size. The
        // prompt id is the one state_ holds at this moment.
        const auto mel = makeArray({1, config.melFeatures, config.totalMelFrames}, MLMultiArrayDataType::Float32);
        const auto melLength = makeArray({1}, MLMultiArrayDataType::Int32, static_cast<double>(config.totalMelFrames));
        const auto prompt = makeArray({1}, MLMultiArrayDataType::Int32, static_cast<double>(s.currentPromptId));
        if (mel && melLength && prompt)
            run("encoder", *s.encoder,
                ml::MLDictionaryFeatureProvider({{"mel", *mel},
                                                 {"mel_length", *melLength},
                                                 {"cache_channel", *s.cacheChannel},
                                                 {"cache_time", *s.cacheTime},
                                                 {"cache_len", *s.cacheLen},
                                                 {"prompt_id", *prompt}}),
                none);
    }

    // 2. The first step-decoder path available.
    const auto token = makeArray({1, 1}, MLMultiArrayDataType::Int32, static_cast<double>(config.blankIdx));
    // A length of 1 goes with the single blank token, and one encoder frame completes the inputs
    // of a single decoding step.
    const auto tokenLength = makeArray({1}, MLMultiArrayDataType::Int32, 1.0);
    const auto encoderFrame = makeArray({1, config.encoderDim, 1}, MLMultiArrayDataType::Float32);
    // A failure here also skips the batched joint below, whereas a failed array in step 3 skips
    // that model alone.
    if (!token || !tokenLength || !encoderFrame) return;
    const ml::MLDictionaryFeatureProvider fused({{"token", *token},
                                                 {"token_length", *tokenLength},
                                                 {"h_in", *s.hState},
                                                 {"c_in", *s.cState},
                                                 {"encoder", *encoderFrame}});
    // Exactly one path is tried, in this order of preference. If the chosen model's prediction
    // fails, the next path is not tried in its place.
    if (s.decoderJointArgmax) {
        run("decoderJointArgmax", *s.decoderJointArgmax, fused, none);
    } else if (s.decoderJoint) {
        run("decoderJoint", *s.decoderJoint, fused, none);
    } else if (s.decoder && s.joint) {
        run("decoder", *s.decoder,
            ml::MLDictionaryFeatureProvider(
                {{"token", *token}, {"token_length", *tokenLength}, {"h_in", *s.hState}, {"c_in", *s.cState}}),
            none);
        // The joint gets an array of its own, because run drops the decoder's output. It is
        // therefore run even when the decoder prediction failed.
        if (const auto decoderStep = makeArray({1, stepWidth, 1}, MLMultiArrayDataType::Float32))
            run("joint", *s.joint, ml::MLDictionaryFeatureProvider({{"encoder", *encoderFrame}, {"decoder", *decoderStep}}),
                none);
    }

    // 3. The batched joint, with its own output backings when it has them.
    if (s.jointNoEncProjBatched) {
        // One decoder step is set against jointNoEncProjBatchedK encoder rows: with 4 rows,
        // encoder_proj is [1, 4, 640] and decoder stays [1, 640, 1].
        const auto proj = makeArray({1, s.jointNoEncProjBatchedK, stepWidth}, MLMultiArrayDataType::Float32);
        const auto decoderStep = makeArray({1, stepWidth, 1}, MLMultiArrayDataType::Float32);
        if (proj && decoderStep)
            run("jointNoEncProjBatched", *s.jointNoEncProjBatched,
                ml::MLDictionaryFeatureProvider({{"encoder_proj", *proj}, {"decoder", *decoderStep}}),
                s.jointNoEncProjBatchedPredictionOptions ? *s.jointNoEncProjBatchedPredictionOptions : none);
    }
    // Reached also when predictions failed, since run swallows their errors; the line says that
    // the sequence ended, not that each model worked.
    logger_.info("Model warm-up complete");
}

}  // namespace zuruduve
