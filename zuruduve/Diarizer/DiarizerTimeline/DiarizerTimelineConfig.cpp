/*
 * Builds timeline settings from frame counts or from seconds, both routes ending in the one
 * constructor. The seconds route passes pads and minimum lengths through framesFromSeconds, which
 * the header's setters use too, so these durations are kept as whole frames and read back as
 * multiples of the frame duration. The constructor checks no ranges; input is rejected only where
 * seconds are converted.
 */
#include "zuruduve/Diarizer/DiarizerTimeline/DiarizerTimelineConfig.hpp"

#include <cmath>
#include <stdexcept>

namespace zuruduve {

// Only an absent slot count or frame duration is replaced; a value that is present, zero or
// negative included, is stored as given.
DiarizerTimelineConfig::DiarizerTimelineConfig(std::optional<std::int64_t> numSpeakers_,
                                               std::optional<float> frameDurationSeconds_, float onsetThreshold_,
                                               float offsetThreshold_, std::int64_t onsetPadFrames_,
                                               std::int64_t offsetPadFrames_, std::int64_t minFramesOn_,
                                               std::int64_t minFramesOff_, DiarizerActivityType activityType_,
                                               std::optional<std::int64_t> maxStoredFrames_, bool storeSegments_)
    : numSpeakers(numSpeakers_.value_or(1)),
      frameDurationSeconds(frameDurationSeconds_.value_or(0.08f)),
      onsetThreshold(onsetThreshold_),
      offsetThreshold(offsetThreshold_),
      onsetPadFrames(onsetPadFrames_),
      offsetPadFrames(offsetPadFrames_),
      minFramesOn(minFramesOn_),
      minFramesOff(minFramesOff_),
      maxStoredFrames(maxStoredFrames_),
      activityType(activityType_),
      storeSegments(storeSegments_) {}

DiarizerTimelineConfig DiarizerTimelineConfig::inSeconds(std::optional<std::int64_t> numSpeakers,
                                                         std::optional<float> frameDurationSeconds,
                                                         float onsetThreshold, float offsetThreshold,
                                                         float onsetPadSeconds, float offsetPadSeconds,
                                                         float minDurationOn, float minDurationOff,
                                                         DiarizerActivityType activityType,
                                                         std::optional<std::int64_t> maxStoredFrames,
                                                         bool storeSegments) {
    // Resolved before the conversions because they divide by it; passing the same value on keeps
    // the stored frame duration in step with the counts. At 0.08 s, a pad of 0.25 s is 3.125
    // frames, is stored as 3 and reads back as 0.24 s.
    const float fd = frameDurationSeconds.value_or(0.08f);
    return DiarizerTimelineConfig(numSpeakers, fd, onsetThreshold, offsetThreshold,
                                  framesFromSeconds(onsetPadSeconds, fd), framesFromSeconds(offsetPadSeconds, fd),
                                  framesFromSeconds(minDurationOn, fd), framesFromSeconds(minDurationOff, fd),
                                  activityType, maxStoredFrames, storeSegments);
}

DiarizerTimelineConfig DiarizerTimelineConfig::defaultConfig(std::int64_t numSpeakers, float frameDurationSeconds) {
    // With both thresholds at 0.5, a value of exactly 0.5 keeps a run going but cannot start one.
    return DiarizerTimelineConfig(numSpeakers, frameDurationSeconds, 0.5f, 0.5f, 0, 0, 0, 0,
                                  DiarizerActivityType::sigmoids, std::nullopt, true);
}

const DiarizerTimelineConfig& DiarizerTimelineConfig::sortformerDefault() {
    // Built on the first call and shared by later ones; initialisation of a local static is
    // thread-safe.
    static const DiarizerTimelineConfig c = defaultConfig(4, 0.08f);
    return c;
}

std::int64_t DiarizerTimelineConfig::framesFromSeconds(float seconds, float frameDuration) {
    // A zero frame duration gives infinity or NaN here, which the check below turns into the
    // exception. Negative seconds are accepted and give a negative count.
    const float r = std::round(seconds / frameDuration);
    // 2^63 is exactly representable; everything below it converts.
    constexpr float limit = 9223372036854775808.0f;
    // The lower bound is itself a valid 64-bit value and the upper one is not, hence the different
    // comparisons. The check must precede the cast, which is undefined for a value out of range.
    if (!std::isfinite(r) || r >= limit || r < -limit)
        throw std::invalid_argument("seconds do not convert to a frame count");
    return static_cast<std::int64_t>(r);
}

}  // namespace zuruduve
