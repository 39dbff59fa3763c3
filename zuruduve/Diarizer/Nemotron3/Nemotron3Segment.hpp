#pragma once
// One run of a speaker slot's activity, in seconds (end exclusive).
#include <cstdint>

namespace zuruduve {

struct Nemotron3Segment {
    std::int64_t speakerIndex = 0;
    float startSeconds = 0;
    float endSeconds = 0;
    bool operator==(const Nemotron3Segment&) const = default;
};

}  // namespace zuruduve
