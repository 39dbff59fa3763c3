#pragma once
// One speaker embedding with its place in the recording.
#include <cstdint>
#include <vector>

namespace zuruduve {

struct TimedEmbedding {
    std::int64_t chunkIndex = 0;
    std::int64_t speakerIndex = 0;
    std::int64_t startFrame = 0;
    std::int64_t endFrame = 0;  // inclusive
    std::vector<float> frameWeights;
    double startTime = 0;
    double endTime = 0;
    std::vector<float> embedding256;
    std::vector<double> rho128;
};

}  // namespace zuruduve
