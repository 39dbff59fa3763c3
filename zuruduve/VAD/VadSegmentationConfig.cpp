/*
 * Checks the segmentation settings once, at construction, and derives the two hysteresis
 * probabilities from them on request. With no explicit speech-off value, the caller's base is the
 * speech-on level and speech-off lies the offset below it. With one, speech-off is fixed,
 * speech-on lies the offset above it, and the base is ignored by both methods.
 */
#include "zuruduve/VAD/VadSegmentationConfig.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace zuruduve {
namespace {

// Written so that NaN fails every check.
void require(bool ok, const char* field) {
    if (!ok) throw std::invalid_argument(std::string("VadSegmentationConfig: ") + field + " out of range");
}

}  // namespace

VadSegmentationConfig::VadSegmentationConfig(double minSpeechDuration, double minSilenceDuration,
                                             double maxSpeechDuration, double speechPadding,
                                             float silenceThresholdForSplit, std::optional<float> negativeThreshold,
                                             float negativeThresholdOffset, double minSilenceAtMaxSpeech,
                                             bool useMaxPossibleSilenceAtMaxSpeech)
    : minSpeechDuration_(minSpeechDuration),
      minSilenceDuration_(minSilenceDuration),
      maxSpeechDuration_(maxSpeechDuration),
      speechPadding_(speechPadding),
      silenceThresholdForSplit_(silenceThresholdForSplit),
      negativeThreshold_(negativeThreshold),
      negativeThresholdOffset_(negativeThresholdOffset),
      minSilenceAtMaxSpeech_(minSilenceAtMaxSpeech),
      useMaxPossibleSilenceAtMaxSpeech_(useMaxPossibleSilenceAtMaxSpeech) {
    require(minSpeechDuration >= 0, "minSpeechDuration");
    require(minSilenceDuration >= 0, "minSilenceDuration");
    // Zero is refused here, unlike for the other durations; infinity passes.
    require(maxSpeechDuration > 0, "maxSpeechDuration");
    require(speechPadding >= 0, "speechPadding");
    require(silenceThresholdForSplit >= 0 && silenceThresholdForSplit <= 1, "silenceThresholdForSplit");
    if (negativeThreshold) require(*negativeThreshold >= 0 && *negativeThreshold <= 1, "negativeThreshold");
    require(negativeThresholdOffset >= 0, "negativeThresholdOffset");
    require(minSilenceAtMaxSpeech >= 0, "minSilenceAtMaxSpeech");
}

const VadSegmentationConfig& VadSegmentationConfig::defaultConfig() {
    // Built on the first call and kept until program exit, so the returned reference can serve as
    // a default argument.
    static const VadSegmentationConfig c{};
    return c;
}

float VadSegmentationConfig::effectiveNegativeThreshold(float baseThreshold) const noexcept {
    if (negativeThreshold_) return *negativeThreshold_;
    float off = baseThreshold - negativeThresholdOffset_;
    // Base 0.5 with offset 0.15 gives 0.35; base 0.1 would give -0.05, which no probability can
    // fall below, so 0.01 is returned.
    return off <= 0.01f ? 0.01f : off;
}

float VadSegmentationConfig::speechOnThreshold(float baseThreshold) const noexcept {
    // An explicit 0.9 plus 0.15 would be 1.05, beyond any probability, hence the cap.
    if (negativeThreshold_) return std::min(*negativeThreshold_ + negativeThresholdOffset_, 1.0f);
    return baseThreshold;
}

}  // namespace zuruduve
