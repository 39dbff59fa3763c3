#pragma once
#include <cstdint>

namespace zuruduve {

// One speech segment of the FSMN detector, in whole milliseconds from the
// start of the signal (frame index x 10).
struct FsmnVadSegment {
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;
    bool operator==(const FsmnVadSegment&) const = default;
};

}  // namespace zuruduve
