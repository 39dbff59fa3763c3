#pragma once
#include <optional>

namespace zuruduve {

// Thresholds and durations of the streaming hysteresis and the offline
// segmentation. Values are checked on construction (std::invalid_argument),
// so an out-of-range configuration never reaches the algorithms.
class VadSegmentationConfig {
public:
    explicit VadSegmentationConfig(double minSpeechDuration = 0.15, double minSilenceDuration = 0.75,
                                   double maxSpeechDuration = 14.0, double speechPadding = 0.1,
                                   float silenceThresholdForSplit = 0.3f,
                                   std::optional<float> negativeThreshold = std::nullopt,
                                   float negativeThresholdOffset = 0.15f, double minSilenceAtMaxSpeech = 0.098,
                                   bool useMaxPossibleSilenceAtMaxSpeech = true);

    static const VadSegmentationConfig& defaultConfig();

    double minSpeechDuration() const noexcept { return minSpeechDuration_; }
    double minSilenceDuration() const noexcept { return minSilenceDuration_; }
    double maxSpeechDuration() const noexcept { return maxSpeechDuration_; }
    double speechPadding() const noexcept { return speechPadding_; }
    float silenceThresholdForSplit() const noexcept { return silenceThresholdForSplit_; }
    std::optional<float> negativeThreshold() const noexcept { return negativeThreshold_; }
    float negativeThresholdOffset() const noexcept { return negativeThresholdOffset_; }
    double minSilenceAtMaxSpeech() const noexcept { return minSilenceAtMaxSpeech_; }
    bool useMaxPossibleSilenceAtMaxSpeech() const noexcept { return useMaxPossibleSilenceAtMaxSpeech_; }

    // Speech-off probability: the explicit one, else base - offset (at least 0.01).
    float effectiveNegativeThreshold(float baseThreshold) const noexcept;
    // Speech-on probability for a detector whose defaultThreshold is `baseThreshold`.
    float speechOnThreshold(float baseThreshold) const noexcept;

private:
    double minSpeechDuration_;
    double minSilenceDuration_;
    double maxSpeechDuration_;
    double speechPadding_;
    float silenceThresholdForSplit_;
    std::optional<float> negativeThreshold_;
    float negativeThresholdOffset_;
    double minSilenceAtMaxSpeech_;
    bool useMaxPossibleSilenceAtMaxSpeech_;
};

}  // namespace zuruduve
