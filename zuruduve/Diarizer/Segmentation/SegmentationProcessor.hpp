#pragma once
// Runs the powerset segmentation model on one chunk and turns its per-frame
// scores over seven classes (silence, three local speakers alone, the three
// pairs) into 0/1 activity of the three local speakers.
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "platform/ml/MLDictionaryFeatureProvider.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLMultiArray.hpp"
#include "zuruduve/Shared/ANEMemoryOptimizer.hpp"
#include "zuruduve/Shared/AppLogger.hpp"

namespace zuruduve {

// [batch][frame][local speaker], each value 0.0 or 1.0.
using SegmentationResult = std::vector<std::vector<std::vector<float>>>;

class SegmentationProcessor {
public:
    static constexpr int powersetClasses = 7;
    static constexpr int localSpeakers = 3;

    SegmentationProcessor();

    // The first chunkSize samples of the slice (padded with silence) as
    // "audio" [1, 1, chunkSize]; the converted "segments" output and the raw
    // outputs. DiarizerError::processingFailed when "segments" is missing
    // ("Missing segments output from segmentation model") or has fewer than
    // three dimensions or more than seven classes ("Segmentation output has
    // an unexpected shape"); the model's own errors pass unchanged.
    std::pair<SegmentationResult, ml::MLDictionaryFeatureProvider> getSegments(std::span<const float> audioChunk,
                                                                               const ml::MLModel& segmentationModel,
                                                                               std::int64_t chunkSize = 160000);

    // Batch 0 of a [batch, frames, classes] score array, read through its
    // element type and strides.
    SegmentationResult processSegments(const ml::MLMultiArray& segments);

    // The best class of each frame (the lowest index among equal maxima; a
    // score that is not a number never wins) expanded through the powerset
    // table. The fallback builds the same result without the aligned array.
    SegmentationResult powersetConversion(const std::vector<std::vector<std::vector<float>>>& scores);
    static SegmentationResult powersetConversionFallback(const std::vector<std::vector<std::vector<float>>>& scores);

private:
    AppLogger logger_;
    ANEMemoryOptimizer memoryOptimizer_;
};

}  // namespace zuruduve
