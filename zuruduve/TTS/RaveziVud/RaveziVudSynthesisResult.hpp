#pragma once
// What one Kokoro synthesis hands back; chunk results are joined with
// concatenating().
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zuruduve/TTS/RaveziVud/RaveziVudStageTimings.hpp"

namespace zuruduve {

struct RaveziVudSynthesisResult {
    std::vector<float> samples;  // mono, as the tail model produced it
    std::int64_t sampleRate = 24000;
    // Token ids fed to the first stages, both id-0 markers of each chunk included.
    std::int64_t encoderTokens = 0;
    // Sum of the predicted durations.
    std::int64_t acousticFrames = 0;
    std::vector<std::int32_t> inputIds;
    std::vector<std::int32_t> predictedDurations;  // frames per id, same order
    std::optional<std::string> normalizedText;
    std::string phonemes;
    RaveziVudStageTimings timings;

    RaveziVudSynthesisResult() = default;
    // Note the order: timings come fifth.
    RaveziVudSynthesisResult(std::vector<float> samples, std::int64_t sampleRate, std::int64_t encoderTokens,
                             std::int64_t acousticFrames, RaveziVudStageTimings timings,
                             std::vector<std::int32_t> inputIds, std::vector<std::int32_t> predictedDurations,
                             std::optional<std::string> normalizedText, std::string phonemes);

    double durationSeconds() const;

    // Samples, ids and durations end to end; counts and timings summed; the
    // first result's rate (24000 for none); no text, no phonemes.
    static RaveziVudSynthesisResult concatenating(const std::vector<RaveziVudSynthesisResult>& results);

    bool operator==(const RaveziVudSynthesisResult&) const = default;
};

}  // namespace zuruduve
