/*
 * Declares an error that carries which prediction array was misaligned, its length and the speaker
 * count. The constructor taking these values is private, so outside callers go through the two
 * named factories, which tie each kind to its own function.
 */
#pragma once
// A prediction array whose length is not a whole number of frames.
#include <cstdint>

#include "platform/system/Error.hpp"

namespace zuruduve {

class DiarizerTimelineError : public Error {
public:
    enum class Kind { misalignedFinalizedPredictions, misalignedTentativePredictions };

    static DiarizerTimelineError misalignedFinalizedPredictions(std::int64_t count, std::int64_t numSpeakers);
    static DiarizerTimelineError misalignedTentativePredictions(std::int64_t count, std::int64_t numSpeakers);

    Kind kind() const noexcept { return kind_; }
    std::int64_t count() const noexcept { return count_; }
    std::int64_t numSpeakers() const noexcept { return numSpeakers_; }
    // Leaves the base class out; the message is derived from these same three values, so equal
    // fields mean equal text.
    bool operator==(const DiarizerTimelineError& o) const noexcept {
        return kind_ == o.kind_ && count_ == o.count_ && numSpeakers_ == o.numSpeakers_;
    }

private:
    DiarizerTimelineError(Kind kind, std::int64_t count, std::int64_t numSpeakers);
    Kind kind_;
    std::int64_t count_;
    std::int64_t numSpeakers_;
};

}  // namespace zuruduve
