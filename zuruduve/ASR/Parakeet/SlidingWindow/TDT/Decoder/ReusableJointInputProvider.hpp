#pragma once
// The joint model's input: the same two step arrays for every call. The
// decoder rewrites their contents before each prediction; nothing is copied.
#include "platform/ml/MLFeatureProvider.hpp"
#include "platform/ml/MLMultiArray.hpp"

namespace zuruduve {

class ReusableJointInputProvider : public ml::MLFeatureProvider {
public:
    ReusableJointInputProvider(ml::MLMultiArray encoderStep, ml::MLMultiArray decoderStep)
        : encoderStep_(std::move(encoderStep)), decoderStep_(std::move(decoderStep)) {}

    // {"encoder_step", "decoder_step"}.
    std::set<std::string> featureNames() const override;
    // A value wrapping the array of that name; nothing for other names.
    std::optional<ml::MLFeatureValue> featureValue(const std::string& name) const override;

    const ml::MLMultiArray& encoderStep() const noexcept { return encoderStep_; }
    const ml::MLMultiArray& decoderStep() const noexcept { return decoderStep_; }

private:
    ml::MLMultiArray encoderStep_;
    ml::MLMultiArray decoderStep_;
};

}  // namespace zuruduve
