#pragma once
// The 10 ms speaker probabilities one chunk hands out, frame-major.
#include <cstdint>
#include <vector>

namespace zuruduve {

struct Nemotron3ChunkResult {
    std::vector<float> probabilities;  // frameCount x numSpeakers
    std::int64_t frameCount = 0;
    std::int64_t numSpeakers = 0;
    bool operator==(const Nemotron3ChunkResult&) const = default;
};

}  // namespace zuruduve
