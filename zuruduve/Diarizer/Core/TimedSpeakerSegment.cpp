/*
 * Constructs a speaker turn, storing times and score unchanged, so an end before the start yields
 * a negative durationSeconds().
 */
#include "zuruduve/Diarizer/Core/TimedSpeakerSegment.hpp"

#include <utility>

namespace zuruduve {

// Label and embedding arrive by value and are moved into place; callers that std::move theirs
// avoid copying the vector.
TimedSpeakerSegment::TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding,
                                         float startTimeSeconds, float endTimeSeconds, float qualityScore)
    : id_(UUID::random()),
      speakerId_(std::move(speakerId)),
      embedding_(std::move(embedding)),
      startTimeSeconds_(startTimeSeconds),
      endTimeSeconds_(endTimeSeconds),
      qualityScore_(qualityScore) {}

}  // namespace zuruduve
