#pragma once
// One batch of frame-major predictions handed to a timeline: finalized
// frames that never change, then tentative frames that the next batch replaces.
#include <cstdint>
#include <vector>

namespace zuruduve {

struct DiarizerChunkResult {
    DiarizerChunkResult(std::int64_t startFrame, std::vector<float> finalizedPredictions,
                        std::int64_t finalizedFrameCount, std::vector<float> tentativePredictions,
                        std::int64_t tentativeFrameCount)
        : finalizedPredictions(std::move(finalizedPredictions)),
          finalizedFrameCount(finalizedFrameCount),
          startFrame(startFrame),
          tentativePredictions(std::move(tentativePredictions)),
          tentativeFrameCount(tentativeFrameCount) {}

    std::vector<float> finalizedPredictions;
    std::int64_t finalizedFrameCount;
    std::int64_t startFrame;
    std::vector<float> tentativePredictions;
    std::int64_t tentativeFrameCount;

    std::int64_t tentativeStartFrame() const noexcept { return startFrame + finalizedFrameCount; }
    // 0 outside the array (frames counted from its first frame).
    float probability(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const noexcept {
        return lookup(finalizedPredictions, finalizedFrameCount, speaker, frame, numSpeakers);
    }
    float tentativeProbability(std::int64_t speaker, std::int64_t frame, std::int64_t numSpeakers) const noexcept {
        return lookup(tentativePredictions, tentativeFrameCount, speaker, frame, numSpeakers);
    }

private:
    static float lookup(const std::vector<float>& values, std::int64_t frames, std::int64_t speaker,
                        std::int64_t frame, std::int64_t numSpeakers) noexcept;
};

}  // namespace zuruduve
