#pragma once
// Segmentation of a whole recording: per window, per frame values.
#include <cstdint>
#include <vector>

namespace zuruduve {

struct SegmentationOutput {
    std::vector<std::vector<std::vector<float>>> logProbs;       // window, frame, powerset class
    std::vector<std::vector<std::vector<float>>> speakerWeights;  // window, frame, local speaker (0 or 1)
    std::int64_t numChunks = 0;
    std::int64_t numFrames = 0;
    std::int64_t numSpeakers = 0;
    std::vector<double> chunkOffsets;  // start of each window, seconds
    double frameDuration = 0;          // seconds
};

}  // namespace zuruduve
