/*
 * Implements the arithmetic on a segment's frame span: building it from seconds, measuring,
 * comparing, merging and widening it. Lengths go through saturating subtraction, so extreme frame
 * numbers do not overflow.
 */
#include "zuruduve/Diarizer/DiarizerTimeline/DiarizerSegment.hpp"

#include <algorithm>

#include "zuruduve/Diarizer/DiarizerTimeline/DiarizerTimelineConfig.hpp"
#include "zuruduve/Diarizer/DiarizerTimeline/SaturatingMath.hpp"

namespace zuruduve {

DiarizerSegment::DiarizerSegment(std::int64_t speakerIndex_, std::int64_t startFrame_, std::int64_t endFrame_,
                                 bool finalized, float frameDurationSeconds, float activity_)
    : speakerIndex(speakerIndex_),
      startFrame(startFrame_),
      endFrame(endFrame_),
      isFinalized(finalized),
      activity(activity_),
      id_(UUID::random()),
      frameDurationSeconds_(frameDurationSeconds) {}

DiarizerSegment DiarizerSegment::fromTimes(std::int64_t speakerIndex, float startTime, float endTime, bool finalized,
                                           float frameDurationSeconds, float activity) {
    return DiarizerSegment(speakerIndex, DiarizerTimelineConfig::framesFromSeconds(startTime, frameDurationSeconds),
                           DiarizerTimelineConfig::framesFromSeconds(endTime, frameDurationSeconds), finalized,
                           frameDurationSeconds, activity);
}

std::int64_t DiarizerSegment::length() const noexcept { return saturating::sub(endFrame, startFrame); }

std::string DiarizerSegment::speakerLabel() const { return "Speaker " + std::to_string(speakerIndex); }

bool DiarizerSegment::overlaps(const DiarizerSegment& other) const noexcept {
    // The inclusive comparisons let [0, 5) and [5, 9) count as overlapping although they share no
    // frame.
    return endFrame >= other.startFrame && other.endFrame >= startFrame;
}

// The lengths must be read before the span is widened, because they weight the activities. Merging
// [0, 10) at 0.5 with [10, 40) at 0.9 gives (5 + 27) / 40 = 0.8 over [0, 40). A gap between the
// two joins the span but not the weights.
void DiarizerSegment::absorb(const DiarizerSegment& other) noexcept {
    const float a = static_cast<float>(length());
    const float b = static_cast<float>(other.length());
    // Two empty segments would divide zero by zero, so the activity becomes 0 instead.
    activity = a + b > 0 ? (activity * a + other.activity * b) / (a + b) : 0.0f;
    startFrame = std::min(startFrame, other.startFrame);
    endFrame = std::max(endFrame, other.endFrame);
}

void DiarizerSegment::extendEnd(std::int64_t toFrame) noexcept { endFrame = std::max(endFrame, toFrame); }
void DiarizerSegment::extendStart(std::int64_t toFrame) noexcept { startFrame = std::min(startFrame, toFrame); }

// Compares the same three fields as equality, so neither of two segments sorts first exactly when
// they are equal.
bool DiarizerSegment::operator<(const DiarizerSegment& other) const noexcept {
    if (startFrame != other.startFrame) return startFrame < other.startFrame;
    if (endFrame != other.endFrame) return endFrame < other.endFrame;
    return speakerIndex < other.speakerIndex;
}

}  // namespace zuruduve
