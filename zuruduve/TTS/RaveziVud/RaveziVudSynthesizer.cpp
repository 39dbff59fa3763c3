/*
 * Turns token ids and two style vectors into audio samples by running the seven stage models one
 * after another. Outputs of a stage are copied into fresh arrays of the precision that the next
 * consumer is fed. The durations from the second stage are rounded and capped before alignment,
 * and their sum becomes the frame count of the result. The id, mask and style arrays are built
 * once and shared between stages. The store must already be loaded, because its model() throws for
 * an absent stage.
 */
#include "zuruduve/TTS/RaveziVud/RaveziVudSynthesizer.hpp"

#include <chrono>
#include <cmath>
#include <map>
#include <string>

#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "platform/system/CancellationToken.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudArrays.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudConstants.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudError.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudModelStore.hpp"

namespace zuruduve {

namespace {

using ml::MLMultiArray;
using platform::system::checkCancellation;

// Runs one stage; only the prediction call is timed.
ml::MLDictionaryFeatureProvider predict(RaveziVudStage stage, const ml::MLModel& model, std::map<std::string, ml::MLFeatureValue> inputs,
                                        double& timing) {
    const ml::MLDictionaryFeatureProvider provider(std::move(inputs));
    const auto start = std::chrono::steady_clock::now();
    try {
        auto out = model.prediction(provider);
        // Written after a successful prediction, so a stage that throws leaves its timing
        // untouched.
        timing = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        return out;
    } catch (const CancellationError&) {
        // Cancellation passes through unwrapped so that callers can tell a stopped request from a
        // failed model.
        throw;
    } catch (...) {
        // Keeps the original exception inside the new error, next to the name of the stage that
        // failed.
        throw RaveziVudError::predictionFailed(stage.rawValue(), std::current_exception());
    }
}

// Turns a missing output into an error naming the stage and the key, so later code can rely on
// having an array.
MLMultiArray outputArray(const ml::MLDictionaryFeatureProvider& outputs, const std::string& key,
                         RaveziVudStage stage) {
    auto array = outputs.multiArray(key);
    if (!array) throw RaveziVudError::unexpectedOutputShape(stage.rawValue(), "MLMultiArray for '" + key + "'", "nil");
    return std::move(*array);
}

// A fresh, contiguous half-precision copy at the output's own shape.
MLMultiArray rebuild16(const ml::MLDictionaryFeatureProvider& outputs, const std::string& key, RaveziVudStage stage) {
    const MLMultiArray array = outputArray(outputs, key, stage);
    return RaveziVudArrays::float16Array(array.shape(), array);
}

// The single-precision counterpart of rebuild16, used for the tail's input.
MLMultiArray rebuild32(const ml::MLDictionaryFeatureProvider& outputs, const std::string& key, RaveziVudStage stage) {
    const MLMultiArray array = outputArray(outputs, key, stage);
    return RaveziVudArrays::float32Array(array.shape(), array);
}

}  // namespace

// Converts the model's fractional durations into whole frames, one entry per input value in the
// same order, each between 1 and maxFramesPerToken.
std::vector<std::int32_t> RaveziVudSynthesizer::predictedDurations(const std::vector<float>& raw) {
    std::vector<std::int32_t> out;
    out.reserve(raw.size());
    // The whole vector is tested before any rounding. A NaN compares false against both limits
    // below and would reach the integer cast, where the behaviour is undefined.
    for (float v : raw)
        if (!std::isfinite(v)) throw RaveziVudError::nonFiniteModelOutput("postAlbert", "duration");
    for (float v : raw) {
        // For example, 2.5 becomes 3, while 0.2 rounds to 0 and is raised to 1, as is a negative
        // value. The limits are compared as doubles, so a huge value is clamped before it is
        // narrowed to 32 bits.
        const double r = std::round(static_cast<double>(v));  // halves away from zero
        out.push_back(r <= 1 ? 1 : r > maxFramesPerToken ? maxFramesPerToken : static_cast<std::int32_t>(r));
    }
    return out;
}

RaveziVudSynthesisResult RaveziVudSynthesizer::synthesize(const std::vector<std::int32_t>& inputIds,
                                                          const std::vector<float>& styleS,
                                                          const std::vector<float>& styleTimbre, float speed,
                                                          RaveziVudModelStore& store) {
    // Both style vectors are measured before anything runs, since the arrays below are declared
    // with the shape {1, styleLength}.
    if (styleS.size() != styleLength)
        throw RaveziVudError::invalidVoicePack("style_s must be length 128, got " + std::to_string(styleS.size()));
    if (styleTimbre.size() != styleLength)
        throw RaveziVudError::invalidVoicePack("style_timbre must be length 128, got " +
                                               std::to_string(styleTimbre.size()));
    checkCancellation();

    const auto t = static_cast<std::int64_t>(inputIds.size());
    const MLMultiArray ids = RaveziVudArrays::int32Array({1, t}, inputIds);
    // A mask of ones marks each position as a real token; the ids are passed at their own length,
    // without padding.
    const MLMultiArray mask = RaveziVudArrays::int32Array({1, t}, std::vector<std::int32_t>(inputIds.size(), 1));
    const MLMultiArray styleS16 = RaveziVudArrays::float16Array({1, styleLength}, styleS);
    // The timbre is needed in two precisions: the noise stage is fed the 32-bit array and the
    // vocoder the 16-bit one.
    const MLMultiArray timbre32 = RaveziVudArrays::float32Array({1, styleLength}, styleTimbre);
    const MLMultiArray timbre16 = RaveziVudArrays::float16Array({1, styleLength}, styleTimbre);
    const MLMultiArray speed16 = RaveziVudArrays::float16Array({1}, std::vector<float>{speed});

    RaveziVudStageTimings timings;

    const auto albertOut =
        predict(RaveziVudStage::albert, store.model(RaveziVudStage::albert), {{"input_ids", ids}, {"attention_mask", mask}},
                timings.albert);
    const MLMultiArray bertDur = rebuild16(albertOut, "bert_dur", RaveziVudStage::albert);

    checkCancellation();
    const auto postOut = predict(RaveziVudStage::postAlbert, store.model(RaveziVudStage::postAlbert),
                                 {{"bert_dur", bertDur},
                                  {"input_ids", ids},
                                  {"style_s", styleS16},
                                  {"speed", speed16},
                                  {"attention_mask", mask}},
                                 timings.postAlbert);

    const std::vector<std::int32_t> durations =
        predictedDurations(RaveziVudArrays::readFloats(outputArray(postOut, "duration", RaveziVudStage::postAlbert)));
    // Summed in 64 bits so that many tokens cannot overflow the total. Durations of 3, 1 and 5
    // give 9 frames.
    std::int64_t frames = 0;
    for (std::int32_t d : durations) frames += d;
    // A total equal to the cap passes. Testing here stops an overlong request before the remaining
    // five stages spend time on it.
    if (!durations.empty() && frames > maxAcousticFrames)
        throw RaveziVudError::acousticFramesExceedCap(frames, maxAcousticFrames);

    // Alignment receives the rounded and clamped values, the same ones that were summed and that
    // the result returns, so the frame count and the durations agree.
    const MLMultiArray predDur =
        RaveziVudArrays::int32Array({1, static_cast<std::int64_t>(durations.size())}, durations);
    const MLMultiArray d = rebuild16(postOut, "d", RaveziVudStage::postAlbert);
    const MLMultiArray tEn = rebuild16(postOut, "t_en", RaveziVudStage::postAlbert);

    checkCancellation();
    const auto alignOut = predict(RaveziVudStage::alignment, store.model(RaveziVudStage::alignment),
                                  {{"pred_dur", predDur}, {"d", d}, {"t_en", tEn}}, timings.alignment);
    // The two alignment outputs part ways here: "en" feeds the prosody stage next, while "asr" is
    // held until the vocoder.
    const MLMultiArray en = rebuild16(alignOut, "en", RaveziVudStage::alignment);
    const MLMultiArray asr = rebuild16(alignOut, "asr", RaveziVudStage::alignment);

    checkCancellation();
    const auto prosodyOut = predict(RaveziVudStage::prosody, store.model(RaveziVudStage::prosody),
                                    {{"en", en}, {"style_s", styleS16}}, timings.prosody);
    // Kept as the model returned them, because F0 is converted twice below. Each conversion starts
    // from this original, so the 32-bit curve does not inherit rounding from the 16-bit one.
    const MLMultiArray f0 = outputArray(prosodyOut, "F0", RaveziVudStage::prosody);
    const MLMultiArray n = outputArray(prosodyOut, "N", RaveziVudStage::prosody);

    checkCancellation();
    const MLMultiArray f0Curve32 = RaveziVudArrays::float32Array(f0.shape(), f0);
    const auto noiseOut = predict(RaveziVudStage::noise, store.model(RaveziVudStage::noise),
                                  {{"F0_curve", f0Curve32}, {"style_timbre", timbre32}}, timings.noise);

    checkCancellation();
    const MLMultiArray f0Curve16 = RaveziVudArrays::float16Array(f0.shape(), f0);
    const MLMultiArray n16 = RaveziVudArrays::float16Array(n.shape(), n);
    // Both noise outputs are brought to half precision to match the other vocoder inputs built
    // here.
    const MLMultiArray source0 = rebuild16(noiseOut, "x_source_0", RaveziVudStage::noise);
    const MLMultiArray source1 = rebuild16(noiseOut, "x_source_1", RaveziVudStage::noise);
    const auto vocoderOut = predict(RaveziVudStage::vocoder, store.model(RaveziVudStage::vocoder),
                                    {{"asr", asr},
                                     {"F0_curve", f0Curve16},
                                     {"N_pred", n16},
                                     {"x_source_0", source0},
                                     {"x_source_1", source1},
                                     {"style_timbre", timbre16}},
                                    timings.vocoder);

    checkCancellation();
    // The tail is fed single precision, so this copy uses rebuild32 where the vocoder's inputs
    // were half precision.
    const MLMultiArray xPre = rebuild32(vocoderOut, "x_pre", RaveziVudStage::vocoder);
    const auto tailOut =
        predict(RaveziVudStage::tail, store.model(RaveziVudStage::tail), {{"x_pre", xPre}}, timings.tail);
    std::vector<float> samples = RaveziVudArrays::readFloats(outputArray(tailOut, "audio", RaveziVudStage::tail));

    // The token count is the length of inputIds, including whatever markers the caller put there.
    // Text and phonemes are left empty because this function sees ids alone.
    return RaveziVudSynthesisResult(std::move(samples), RaveziVudConstants::sampleRate, t, frames, timings, inputIds,
                                    durations, std::nullopt, "");
}

}  // namespace zuruduve
