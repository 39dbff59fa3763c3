#pragma once
// Settings of a speaker timeline: slot count, frame duration, the
// hysteresis thresholds, padding and minimum lengths (in frames), how many
// finalized frames to keep, and whether segments are stored in speakers.
#include <cstdint>
#include <optional>

#include "zuruduve/Diarizer/DiarizerTimeline/DiarizerActivityType.hpp"

namespace zuruduve {

struct DiarizerTimelineConfig {
    std::int64_t numSpeakers = 1;
    float frameDurationSeconds = 0.08f;
    float onsetThreshold = 0.5f;
    float offsetThreshold = 0.5f;
    std::int64_t onsetPadFrames = 0;
    std::int64_t offsetPadFrames = 0;
    std::int64_t minFramesOn = 0;
    std::int64_t minFramesOff = 0;
    std::optional<std::int64_t> maxStoredFrames;
    DiarizerActivityType activityType = DiarizerActivityType::sigmoids;
    bool storeSegments = true;

    // In frames; absent slot count gives 1, absent frame duration 0.08 s.
    DiarizerTimelineConfig(std::optional<std::int64_t> numSpeakers, std::optional<float> frameDurationSeconds,
                           float onsetThreshold, float offsetThreshold, std::int64_t onsetPadFrames,
                           std::int64_t offsetPadFrames, std::int64_t minFramesOn, std::int64_t minFramesOff,
                           DiarizerActivityType activityType, std::optional<std::int64_t> maxStoredFrames,
                           bool storeSegments);

    // In seconds, each duration becoming round(seconds / frame duration)
    // frames. Throws std::invalid_argument when a conversion is not a finite
    // number within the 64-bit range (a zero frame duration included).
    static DiarizerTimelineConfig inSeconds(std::optional<std::int64_t> numSpeakers,
                                            std::optional<float> frameDurationSeconds, float onsetThreshold,
                                            float offsetThreshold, float onsetPadSeconds, float offsetPadSeconds,
                                            float minDurationOn, float minDurationOff,
                                            DiarizerActivityType activityType,
                                            std::optional<std::int64_t> maxStoredFrames, bool storeSegments);

    // Thresholds 0.5, no padding or minima, all frames kept, sigmoids, segments stored.
    static DiarizerTimelineConfig defaultConfig(std::int64_t numSpeakers, float frameDurationSeconds);
    // defaultConfig(4, 0.08).
    static const DiarizerTimelineConfig& sortformerDefault();

    float onsetPadSeconds() const noexcept { return frameDurationSeconds * static_cast<float>(onsetPadFrames); }
    float offsetPadSeconds() const noexcept { return frameDurationSeconds * static_cast<float>(offsetPadFrames); }
    float minDurationOn() const noexcept { return frameDurationSeconds * static_cast<float>(minFramesOn); }
    float minDurationOff() const noexcept { return frameDurationSeconds * static_cast<float>(minFramesOff); }
    // The setters store round(seconds / frameDurationSeconds); a value that
    // converts to no 64-bit integer throws std::invalid_argument and changes nothing.
    void setOnsetPadSeconds(float seconds) { onsetPadFrames = framesFromSeconds(seconds, frameDurationSeconds); }
    void setOffsetPadSeconds(float seconds) { offsetPadFrames = framesFromSeconds(seconds, frameDurationSeconds); }
    void setMinDurationOn(float seconds) { minFramesOn = framesFromSeconds(seconds, frameDurationSeconds); }
    void setMinDurationOff(float seconds) { minFramesOff = framesFromSeconds(seconds, frameDurationSeconds); }

    // round(seconds / frameDuration), halves away from zero, in single precision.
    static std::int64_t framesFromSeconds(float seconds, float frameDuration);

    bool operator==(const DiarizerTimelineConfig&) const = default;
};

}  // namespace zuruduve
