/*
 * Answers the joint model's lookups by name, wrapping one of two arrays held since construction.
 */
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/Decoder/ReusableJointInputProvider.hpp"

namespace zuruduve {

std::set<std::string> ReusableJointInputProvider::featureNames() const { return {"encoder_step", "decoder_step"}; }

// An unknown name gives an empty optional instead of an exception.
std::optional<ml::MLFeatureValue> ReusableJointInputProvider::featureValue(const std::string& name) const {
    if (name == "encoder_step") return ml::MLFeatureValue(encoderStep_);
    if (name == "decoder_step") return ml::MLFeatureValue(decoderStep_);
    return std::nullopt;
}

}  // namespace zuruduve
