#pragma once
// One timed piece of a transcript, in seconds from the start of the audio.
#include <string>

namespace zuruduve {

struct TimestampedSegment {
    double startTime = 0;
    double endTime = 0;
    std::string text;

    bool operator==(const TimestampedSegment&) const = default;
};

}  // namespace zuruduve
