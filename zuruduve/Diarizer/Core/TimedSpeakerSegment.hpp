#pragma once
// One speaker turn. Every construction draws a fresh random id, so two
// segments built from the same values are still different segments.
#include <string>
#include <vector>

#include "zuruduve/Shared/UUID.hpp"

namespace zuruduve {

class TimedSpeakerSegment {
public:
    TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                        float endTimeSeconds, float qualityScore);

    const UUID& id() const { return id_; }
    const std::string& speakerId() const { return speakerId_; }
    const std::vector<float>& embedding() const { return embedding_; }
    float startTimeSeconds() const { return startTimeSeconds_; }
    float endTimeSeconds() const { return endTimeSeconds_; }
    // Producer-defined confidence; the chunked diarizer's may exceed 1.
    float qualityScore() const { return qualityScore_; }
    float durationSeconds() const { return endTimeSeconds_ - startTimeSeconds_; }

private:
    UUID id_;
    std::string speakerId_;
    std::vector<float> embedding_;
    float startTimeSeconds_;
    float endTimeSeconds_;
    float qualityScore_;
};

}  // namespace zuruduve
