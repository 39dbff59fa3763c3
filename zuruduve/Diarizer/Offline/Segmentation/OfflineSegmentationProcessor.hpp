#pragma once
// Runs the powerset segmentation model over overlapping windows of a whole
// recording, 32 windows per prediction, and decodes each window into
// log-probabilities and hard weights for three local speakers.
#include <array>
#include <functional>
#include <memory>
#include <vector>

#include "platform/ml/MLModel.hpp"
#include "zuruduve/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "zuruduve/Diarizer/Offline/Core/SegmentationChunk.hpp"
#include "zuruduve/Diarizer/Offline/Core/SegmentationOutput.hpp"
#include "zuruduve/Shared/ANEMemoryOptimizer.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/AudioSampleSource.hpp"

namespace zuruduve {

class OfflineSegmentationProcessor {
public:
    using ChunkHandler = std::function<SegmentationChunkContinuation(const SegmentationChunk&)>;

    static constexpr int maxBatchWindows = 32;
    static constexpr int localSpeakers = 3;
    // Powerset class -> active local speakers (class 7 never comes from a 7-class model).
    static const std::array<std::vector<int>, 8>& powerset();

    OfflineSegmentationProcessor();

    // Calls `chunkHandler` once per decoded window, in order, until it answers
    // stop; the run itself always covers every window.
    SegmentationOutput process(const AudioSampleSource& audioSource, const ml::MLModel& segmentationModel,
                               const OfflineDiarizerConfig& config, const ChunkHandler& chunkHandler = nullptr) const;

    const ANEMemoryOptimizer& memoryOptimizer() const noexcept { return *memoryOptimizer_; }

private:
    AppLogger logger_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
};

}  // namespace zuruduve
