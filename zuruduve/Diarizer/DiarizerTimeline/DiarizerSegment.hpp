#pragma once
// One speech segment of one speaker slot, in absolute output frames
// [startFrame, endFrame). Equality and order look only at start, end and slot.
#include <cstdint>
#include <string>

#include "zuruduve/Shared/UUID.hpp"

namespace zuruduve {

class DiarizerSegment {
public:
    DiarizerSegment(std::int64_t speakerIndex, std::int64_t startFrame, std::int64_t endFrame, bool finalized,
                    float frameDurationSeconds, float activity = 0.0f);
    // Each time becomes round(time / frameDurationSeconds) frames; throws
    // std::invalid_argument when that is no 64-bit integer.
    static DiarizerSegment fromTimes(std::int64_t speakerIndex, float startTime, float endTime, bool finalized,
                                     float frameDurationSeconds, float activity = 0.0f);

    std::int64_t speakerIndex;
    std::int64_t startFrame;
    std::int64_t endFrame;
    bool isFinalized;
    float activity;

    const UUID& id() const noexcept { return id_; }
    float frameDurationSeconds() const noexcept { return frameDurationSeconds_; }

    float startTime() const noexcept { return frameDurationSeconds_ * static_cast<float>(startFrame); }
    float endTime() const noexcept { return frameDurationSeconds_ * static_cast<float>(endFrame); }
    float duration() const noexcept { return frameDurationSeconds_ * static_cast<float>(length()); }
    std::int64_t length() const noexcept;
    // "Speaker 0" for slot 0.
    std::string speakerLabel() const;

    // Touching segments overlap.
    bool overlaps(const DiarizerSegment& other) const noexcept;
    // Length-weighted activity, then the union of both spans; slot, state and id kept.
    void absorb(const DiarizerSegment& other) noexcept;
    void extendEnd(std::int64_t toFrame) noexcept;
    void extendStart(std::int64_t toFrame) noexcept;

    bool operator==(const DiarizerSegment& other) const noexcept {
        return startFrame == other.startFrame && endFrame == other.endFrame && speakerIndex == other.speakerIndex;
    }
    bool operator<(const DiarizerSegment& other) const noexcept;

private:
    UUID id_;
    float frameDurationSeconds_;
};

}  // namespace zuruduve
