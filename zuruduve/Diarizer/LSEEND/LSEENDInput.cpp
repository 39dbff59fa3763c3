/*
 * Holds the tensors of one model step and keeps the prediction options pointing at them. Every
 * path that swaps a tensor ends in bindOutputs(), which offers the current state and probability
 * tensors as output backings again. A caller fills the features and mask with loadInputs(), and
 * the runtime then pulls them by name through featureValue(). Outputs whose declared type differs
 * from their tensor are left without a backing, and the state ones are listed for the caller to
 * copy.
 */
#include "zuruduve/Diarizer/LSEEND/LSEENDInput.hpp"

#include <algorithm>
#include <cstring>

#include "zuruduve/Diarizer/LSEEND/LSEENDError.hpp"
#include "zuruduve/Shared/ANEMemoryUtils.hpp"

namespace zuruduve {
namespace {

// The tensor is a const reference, yet its elements are written through dataPointer(). The count
// must match exactly, since memcpy would otherwise run past one of the buffers.
void copyInto(const ml::MLMultiArray& tensor, std::span<const float> values) {
    if (static_cast<std::int64_t>(values.size()) != tensor.count())
        throw LSEENDError::invalidInputSize("Input size mismatch: new=" + std::to_string(values.size()) +
                                            " expected=" + std::to_string(tensor.count()));
    // Both tensors are dense.
    if (!values.empty()) std::memcpy(tensor.dataPointer(), values.data(), values.size_bytes());
}

}  // namespace

LSEENDInput::LSEENDInput(const LSEENDMetadata& m, std::optional<LSEENDState> state)
    : state_(state ? std::move(*state) : LSEENDState(m)),
      melFeatures_({1, m.melFrames(), m.nMels()}, ml::MLMultiArrayDataType::Float32),
      decoderMask_({m.chunkSize()}, ml::MLMultiArrayDataType::Float32),
      outputProbs_(ANEMemoryUtils::createAlignedArray({1, m.chunkSize(), m.maxSpeakers()},
                                                      ml::MLMultiArrayDataType::Float32, false)) {
    // No model has been matched yet, so declaredTypes_ is empty and all seven backings are
    // offered.
    bindOutputs();
}

void LSEENDInput::bindOutputs() {
    // A backing the runtime would refuse for its type is not offered.
    const auto fits = [&](const std::string& name, const ml::MLMultiArray& tensor) {
        const auto it = declaredTypes_.find(name);
        return it == declaredTypes_.end() || it->second == tensor.dataType();
    };
    // Rebuilt from nothing, so no handle to a replaced tensor stays behind.
    predictionOptions_.outputBackings.clear();
    unbackedStates_.clear();
    probsBacked_ = fits("probs", outputProbs_);
    if (probsBacked_) predictionOptions_.outputBackings.emplace("probs", outputProbs_);
    const std::pair<const char*, const ml::MLMultiArray&> states[] = {
        {"enc_kv_new", state_.encRetKv},   {"enc_scale_new", state_.encRetScale},
        {"enc_conv_cache_new", state_.encConvCache}, {"cnn_window_new", state_.cnnWindow},
        {"dec_kv_new", state_.decRetKv},   {"dec_scale_new", state_.decRetScale},
    };
    for (const auto& [name, tensor] : states) {
        if (fits(name, tensor))
            predictionOptions_.outputBackings.emplace(name, tensor);
        else
            unbackedStates_.emplace_back(name, tensor);
    }
}

void LSEENDInput::matchOutputs(const ml::MLModelDescription& description) {
    // A description is recognised by its address, which makes the call cheap before every step.
    if (matched_ == &description) return;
    declaredTypes_.clear();
    for (const auto& output : description.outputs)
        if (output.multiArrayConstraint) declaredTypes_.emplace(output.name, output.multiArrayConstraint->dataType);
    matched_ = &description;
    // If the model declares Float16 while the tensor is Float32, a Float16 tensor of the same
    // shape takes its place. With a declared Float64 the tensor stays, and bindOutputs() then
    // clears probsBacked_.
    if (const auto it = declaredTypes_.find("probs");
        it != declaredTypes_.end() && it->second != outputProbs_.dataType() &&
        (it->second == ml::MLMultiArrayDataType::Float16 || it->second == ml::MLMultiArrayDataType::Float32))
        outputProbs_ = ANEMemoryUtils::createAlignedArray(outputProbs_.shape(), it->second, false);
    bindOutputs();
}

void LSEENDInput::setState(LSEENDState state) {
    state_ = std::move(state);
    // Without this the next step would read the new tensors but write its results into the old
    // ones.
    bindOutputs();
}

void LSEENDInput::mutateState(const std::function<void(LSEENDState&)>& change) {
    change(state_);
    // The callback may have replaced tensors instead of writing into them.
    bindOutputs();
}

void LSEENDInput::setOutputProbs(ml::MLMultiArray backing) {
    outputProbs_ = std::move(backing);
    bindOutputs();
}

void LSEENDInput::loadInputs(std::span<const float> mel, std::span<const float> mask,
                             std::optional<std::int64_t> warmupFrames) {
    copyInto(decoderMask_, mask);
    copyInto(melFeatures_, mel);
    // Set last, so a size mismatch keeps the previous count. A mask of 0, 0, 1, 1 without a count
    // gives 2.
    warmupFrames_ = warmupFrames.value_or(static_cast<std::int64_t>(std::count(mask.begin(), mask.end(), 0.0f)));
}

std::set<std::string> LSEENDInput::featureNames() const {
    return {"features", "valid_mask", "enc_kv", "enc_scale", "enc_conv_cache", "cnn_window", "dec_kv", "dec_scale"};
}

// The names must stay in step with featureNames(); any other name yields nullopt.
std::optional<ml::MLFeatureValue> LSEENDInput::featureValue(const std::string& name) const {
    if (name == "features") return ml::MLFeatureValue(melFeatures_);
    if (name == "valid_mask") return ml::MLFeatureValue(decoderMask_);
    if (name == "enc_kv") return ml::MLFeatureValue(state_.encRetKv);
    if (name == "enc_scale") return ml::MLFeatureValue(state_.encRetScale);
    if (name == "enc_conv_cache") return ml::MLFeatureValue(state_.encConvCache);
    if (name == "cnn_window") return ml::MLFeatureValue(state_.cnnWindow);
    if (name == "dec_kv") return ml::MLFeatureValue(state_.decRetKv);
    if (name == "dec_scale") return ml::MLFeatureValue(state_.decRetScale);
    return std::nullopt;
}

}  // namespace zuruduve
