#pragma once
// The speaker-embedding stage of the whole-recording diarizer: FBANK
// features per window ("audio" -> "fbank_features"), one frame-weighted
// embedding per local speaker ("fbank_features" + "weights" -> "embedding")
// and its PLDA projection.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/ml/MLModel.hpp"
#include "platform/system/AsyncChannel.hpp"
#include "zuruduve/Diarizer/Offline/Clustering/PLDATransform.hpp"
#include "zuruduve/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "zuruduve/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "zuruduve/Diarizer/Offline/Core/SegmentationChunk.hpp"
#include "zuruduve/Diarizer/Offline/Core/SegmentationOutput.hpp"
#include "zuruduve/Diarizer/Offline/Core/TimedEmbedding.hpp"
#include "zuruduve/Shared/ANEMemoryOptimizer.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/AudioSampleSource.hpp"

namespace zuruduve {

class OfflineEmbeddingExtractor {
public:
    // The next window, or none at the end; errors of the stream are thrown.
    using ChunkSource = std::function<std::optional<SegmentationChunk>()>;

    static constexpr std::int64_t defaultWeightFrames = 589;

    // Checks the two models' contract; a failed check is logged and thrown
    // as OfflineDiarizationError::modelNotLoaded with the same text.
    OfflineEmbeddingExtractor(ml::MLModel fbankModel, ml::MLModel embeddingModel, PLDATransform pldaTransform,
                              OfflineDiarizerConfig config);

    // The embedding (without PLDA) of at most one window of audio from
    // startSeconds on, weighted over the span's share of the frames.
    std::vector<float> embedSpan(const AudioSampleSource& audioSource, double startSeconds, double endSeconds) const;

    // Every usable local speaker of every window, PLDA-projected, in window
    // and then speaker order.
    std::vector<TimedEmbedding> extractEmbeddings(std::vector<float> audio, const SegmentationOutput& segmentation) const;
    std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& audioSource,
                                                  const SegmentationOutput& segmentation) const;
    std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& audioSource,
                                                  platform::system::AsyncChannel<SegmentationChunk>& segmentationStream) const;
    std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& audioSource,
                                                  const ChunkSource& segmentationStream) const;

    const std::vector<std::int64_t>& fbankInputShape() const noexcept { return fbankInputShape_; }
    const std::vector<std::int64_t>& weightInputShape() const noexcept { return weightInputShape_; }
    std::int64_t audioSampleCount() const noexcept { return audioSampleCount_; }
    std::int64_t weightFrameCount() const noexcept { return weightFrameCount_; }
    std::int64_t modelBatchLimit() const noexcept { return modelBatchLimit_; }
    const PLDATransform& pldaTransform() const noexcept { return pldaTransform_; }

    // Shape resolution of the model contract.
    static std::int64_t resolveElementCount(const ml::MLMultiArrayConstraint* constraint, std::int64_t fallback);
    static std::int64_t dimensionHint(const ml::MLMultiArrayConstraint& constraint);
    static std::vector<std::int64_t> sanitizedShape(const std::vector<std::int64_t>& shape,
                                                    const std::vector<std::int64_t>& fallback);
    static std::vector<std::int64_t> sanitizedShape(const ml::MLMultiArrayConstraint& constraint,
                                                    const std::vector<std::int64_t>& fallback);

    // The errors of a batch whose result count differs from its input count.
    static OfflineDiarizationError fbankBatchMismatch(std::size_t outputs, std::size_t windows);
    static OfflineDiarizationError pldaBatchMismatch(std::size_t expected, std::size_t got);

private:
    struct Stream;

    ml::MLMultiArray prepareFbankInput(const float* chunkPointer, std::int64_t length) const;
    ml::MLMultiArray prepareWeightsInput(std::span<const float> weights) const;
    std::vector<ml::MLMultiArray> runFbankBatch(const std::vector<ml::MLMultiArray>& audioArrays) const;
    ml::MLMultiArray runFbankModel(const ml::MLMultiArray& audioArray) const;
    std::vector<float> runEmbeddingModel(const ml::MLMultiArray& fbankFeatures, const ml::MLMultiArray& weightsArray) const;
    void performEmbeddingWarmup() const;

    ml::MLModel fbankModel_;
    ml::MLModel embeddingModel_;
    PLDATransform pldaTransform_;
    OfflineDiarizerConfig config_;
    AppLogger logger_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    std::vector<std::int64_t> fbankInputShape_;
    std::vector<std::int64_t> weightInputShape_;
    std::int64_t windowSamples_ = 0;
    std::int64_t audioSampleCount_ = 1;
    std::int64_t weightFrameCount_ = 1;
    std::int64_t modelBatchLimit_ = 1;
};

}  // namespace zuruduve
