#pragma once
// The input of one LS-EEND model step, which also owns the step's outputs:
// the six new-state outputs are backed by the very tensors that feed the
// state inputs, so each step updates the recurrent state in place, and the
// probabilities land in one preallocated (aligned, possibly row-padded)
// tensor. The feature provider refills it before every step; it has no lock
// of its own.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/ml/MLFeatureProvider.hpp"
#include "platform/ml/MLModelDescription.hpp"
#include "platform/ml/MLPredictionOptions.hpp"
#include "zuruduve/Diarizer/LSEEND/LSEENDMetadata.hpp"
#include "zuruduve/Diarizer/LSEEND/LSEENDState.hpp"

namespace zuruduve {

class LSEENDInput : public ml::MLFeatureProvider {
public:
    // Without a state, a zeroed one of the metadata's shapes.
    explicit LSEENDInput(const LSEENDMetadata& metadata, std::optional<LSEENDState> state = std::nullopt);

    const LSEENDState& state() const noexcept { return state_; }
    // Replaces the state tensors and re-binds the output backings.
    void setState(LSEENDState state);
    // Changes the state in place, then re-binds the output backings.
    void mutateState(const std::function<void(LSEENDState&)>& change);

    std::int64_t warmupFrames() const noexcept { return warmupFrames_; }
    void setWarmupFrames(std::int64_t frames) noexcept { warmupFrames_ = frames; }

    const ml::MLMultiArray& melFeatures() const noexcept { return melFeatures_; }    // [1, melFrames, nMels]
    const ml::MLMultiArray& decoderMask() const noexcept { return decoderMask_; }    // [chunkSize]
    const ml::MLMultiArray& outputProbs() const noexcept { return outputProbs_; }    // [1, chunkSize, maxSpeakers]
    const ml::MLPredictionOptions& predictionOptions() const noexcept { return predictionOptions_; }
    // Another probability backing of the same shape (any strides); re-binds.
    void setOutputProbs(ml::MLMultiArray backing);
    // Offers each output backing only in the type `description` declares for
    // that output, so that a valid model takes them from its first step: the
    // probabilities get a tensor of the declared type (none for a type other
    // than Float16 or Float32), and a state output declared in another type
    // than its state tensor gets none (the step copies it over). Does nothing
    // when called again for the same description.
    void matchOutputs(const ml::MLModelDescription& description);
    // True when the step's probabilities land in outputProbs().
    bool probsBacked() const noexcept { return probsBacked_; }
    // The "*_new" outputs offered no backing, with the state tensors they
    // go into.
    const std::vector<std::pair<std::string, ml::MLMultiArray>>& unbackedStateOutputs() const noexcept {
        return unbackedStates_;
    }

    // Copies both buffers into the input tensors (invalidInputSize when an
    // element count differs). Without a count, the warm-up is the number of
    // zeros in the mask.
    void loadInputs(std::span<const float> melFeatures, std::span<const float> decoderMask,
                    std::optional<std::int64_t> warmupFrames = std::nullopt);
    void resetState() const { state_.reset(); }

    std::set<std::string> featureNames() const override;
    std::optional<ml::MLFeatureValue> featureValue(const std::string& name) const override;

private:
    void bindOutputs();

    LSEENDState state_;
    ml::MLMultiArray melFeatures_;
    ml::MLMultiArray decoderMask_;
    ml::MLMultiArray outputProbs_;
    ml::MLPredictionOptions predictionOptions_;
    std::int64_t warmupFrames_ = 0;
    // The output types of the model matched last (empty: none yet).
    const ml::MLModelDescription* matched_ = nullptr;
    std::map<std::string, ml::MLMultiArrayDataType> declaredTypes_;
    bool probsBacked_ = true;
    std::vector<std::pair<std::string, ml::MLMultiArray>> unbackedStates_;
};

}  // namespace zuruduve
