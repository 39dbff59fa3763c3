#pragma once
// One analysis window streamed from segmentation to embedding extraction.
#include <cstdint>
#include <vector>

namespace zuruduve {

struct SegmentationChunk {
    std::int64_t chunkIndex = 0;
    double chunkOffsetSeconds = 0;
    double frameDuration = 0;
    std::vector<std::vector<float>> logProbs;       // frame, class
    std::vector<std::vector<float>> speakerWeights;  // frame, local speaker
};

// A consumer's answer for each window it is handed.
enum class SegmentationChunkContinuation { proceed, stop };

}  // namespace zuruduve
