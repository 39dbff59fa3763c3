/*
 * Bundles a recording's segmentation, embeddings and phase timings with shared ownership of its
 * audio, so the source outlives the preparation step.
 */
#pragma once
// The product of the preparation phase, ready to be clustered.
#include <cstdint>
#include <memory>
#include <vector>

#include "zuruduve/Diarizer/Offline/Core/SegmentationOutput.hpp"
#include "zuruduve/Diarizer/Offline/Core/TimedEmbedding.hpp"
#include "zuruduve/Shared/AudioSampleSource.hpp"

namespace zuruduve {

struct PreparedDiarization {
    std::shared_ptr<const AudioSampleSource> audioSource;  // kept for re-embedding
    SegmentationOutput segmentation;
    std::vector<TimedEmbedding> timedEmbeddings;
    double audioLoadingSeconds = 0;
    double segmentationSeconds = 0;
    double embeddingExtractionSeconds = 0;
    double prepareWallSeconds = 0;

    // Counts embeddings, not windows: entries carry both a window and a speaker index.
    std::int64_t embeddingCount() const { return static_cast<std::int64_t>(timedEmbeddings.size()); }
    // Trusts the stored numChunks rather than measuring the vectors.
    std::int64_t segmentationChunkCount() const { return segmentation.numChunks; }
};

}  // namespace zuruduve
