/*
 * Bounds-checked reads from the frame-major prediction arrays.
 */
#include "zuruduve/Diarizer/DiarizerTimeline/DiarizerChunkResult.hpp"

namespace zuruduve {

float DiarizerChunkResult::lookup(const std::vector<float>& values, std::int64_t frames, std::int64_t speaker,
                                  std::int64_t frame, std::int64_t numSpeakers) noexcept {
    if (frame < 0 || speaker < 0 || frame >= frames || speaker >= numSpeakers) return 0.0f;
    std::int64_t i;
    // With 4 speakers, frame 2 and speaker 1 give index 9; an index beyond 64 bits reads as 0.
    if (__builtin_mul_overflow(frame, numSpeakers, &i) || __builtin_add_overflow(i, speaker, &i)) return 0.0f;
    if (i >= static_cast<std::int64_t>(values.size())) return 0.0f;
    return values[static_cast<std::size_t>(i)];
}

}  // namespace zuruduve
