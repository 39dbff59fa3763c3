#pragma once
// One joint call with preallocated inputs and output backings, the decoder
// projection's copy into the joint's decoder step, and the reading of the
// optional top-K outputs. The prediction options are rewritten on every
// joint call, so one value serves one decode at a time.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLMultiArray.hpp"
#include "platform/ml/MLPredictionOptions.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/Decoder/EncoderFrameView.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/Decoder/ReusableJointInputProvider.hpp"
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtJointDecision.hpp"

namespace zuruduve {

struct TdtModelInference {
    // Used for every prediction of the decode (decoder and joint).
    ml::MLPredictionOptions predictionOptions;
    // Reused across joint calls so its output arrays are rewritten in place.
    ml::MLDictionaryFeatureProvider jointOutput;
    // The joint whose declared output types were read last, and which of
    // "token_id", "token_prob", "duration" it takes backings for.
    const ml::MLModelDescription* matchedJoint = nullptr;
    std::array<bool, 3> jointBacked{};

    // Copies frame `timeIndex` of the view into the encoder step, points the
    // outputs "token_id", "token_prob" and "duration" at the three [1, 1, 1]
    // backings, predicts and reads the decision; with needsTopK also
    // "top_k_ids" and "top_k_logits" (both or neither). Throws
    // ASRError::processingFailed for missing or mis-shaped outputs and passes
    // model errors on unchanged.
    TdtJointDecision runJointPrepared(const EncoderFrameView& encoderFrames, std::int64_t timeIndex,
                                      const ml::MLMultiArray& preparedDecoderStep, const ml::MLModel& model,
                                      const ml::MLMultiArray& encoderStep, float* encoderDestPtr,
                                      std::int64_t encoderDestStride, const ReusableJointInputProvider& inputProvider,
                                      const ml::MLMultiArray& tokenIdBacking, const ml::MLMultiArray& tokenProbBacking,
                                      const ml::MLMultiArray& durationBacking, bool needsTopK);
    // The same into a caller's decision, whose top-K lists keep their
    // capacity from call to call: no allocation once warm.
    void runJointPrepared(const EncoderFrameView& encoderFrames, std::int64_t timeIndex,
                          const ml::MLMultiArray& preparedDecoderStep, const ml::MLModel& model,
                          const ml::MLMultiArray& encoderStep, float* encoderDestPtr, std::int64_t encoderDestStride,
                          const ReusableJointInputProvider& inputProvider, const ml::MLMultiArray& tokenIdBacking,
                          const ml::MLMultiArray& tokenProbBacking, const ml::MLMultiArray& durationBacking,
                          bool needsTopK, TdtJointDecision& decision);

    // Copies the 640 values of the prediction network's "decoder" output,
    // [1, 1, 640] or [1, 640, 1] with any strides, into `destination` (Float32
    // [1, 640, 1]) or, when none is given, into a new zero-filled array, and
    // returns the array it filled. Throws ASRError::processingFailed.
    static ml::MLMultiArray normalizeDecoderProjection(const ml::MLMultiArray& projection,
                                                       const std::optional<ml::MLMultiArray>& destination = std::nullopt);

    // The Int32 (Float32) array under `key`, read in element order through
    // its strides; absent when the key is missing or no multi-array. Another
    // element type throws ASRError::processingFailed
    // ("Expected Int32 for <key>, got <raw type>").
    static std::optional<std::vector<std::int64_t>> extractInt32Array(const ml::MLFeatureProvider& provider,
                                                                      const std::string& key);
    static std::optional<std::vector<float>> extractFloat32Array(const ml::MLFeatureProvider& provider,
                                                                 const std::string& key);
    // In-place forms: false (and `out` untouched) when absent.
    static bool extractInt32Array(const ml::MLFeatureProvider& provider, const std::string& key,
                                  std::vector<std::int64_t>& out);
    static bool extractFloat32Array(const ml::MLFeatureProvider& provider, const std::string& key,
                                    std::vector<float>& out);
};

}  // namespace zuruduve
