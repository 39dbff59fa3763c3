#pragma once
// One 256-value speaker embedding per frame mask of a stretch of 16 kHz
// audio, from the embedding model's fixed batch of three rows: "waveform"
// [3, 160000] and "mask" [3, F]. The model's rows are independent, so up to
// three masks share one prediction, each in its own row over the same
// audio (rows not in use keep their zeros); the embeddings equal those of
// one mask per prediction in row 0 bit for bit (an output of fewer rows
// falls back to one mask per prediction). Audio shorter than 10 s is
// repeated end to end, and the mask's valid part with it, so both stay aligned.
#include <span>
#include <vector>

#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLMultiArray.hpp"
#include "zuruduve/Shared/ANEMemoryOptimizer.hpp"
#include "zuruduve/Shared/AppLogger.hpp"

namespace zuruduve {

class EmbeddingExtractor {
public:
    static constexpr std::int64_t embeddingSize = 256;
    static constexpr std::int64_t windowSamples = 160000;
    static constexpr std::int64_t batchRows = 3;

    explicit EmbeddingExtractor(ml::MLModel embeddingModel);
    EmbeddingExtractor(const EmbeddingExtractor&) = delete;
    EmbeddingExtractor& operator=(const EmbeddingExtractor&) = delete;

    // One embedding per mask, in order. F is the first mask's length; a
    // longer mask is cut to F. A mask whose activity (sum) is below the
    // threshold, and a run without an "embedding" output, give 256 zeros.
    // Allocation failures are DiarizerError::memoryAllocationFailed; the
    // model's errors pass unchanged.
    std::vector<std::vector<float>> getEmbeddings(std::span<const float> audio,
                                                  const std::vector<std::vector<float>>& masks,
                                                  float minActivityThreshold);

    const ml::MLModel& model() const noexcept { return wespeakerModel_; }

    // Masks per prediction, 1 to batchRows (the default). With 1 each mask
    // runs alone in row 0, the other rows' masks empty: the reference form.
    void setRowsPerPrediction(std::int64_t rows) noexcept;
    std::int64_t rowsPerPrediction() const noexcept { return rowsPerPrediction_; }

private:
    void fillWaveformBuffer(std::span<const float> audio, const ml::MLMultiArray& buffer) const;
    std::vector<float> extractEmbeddingOptimized(const ml::MLMultiArray& output, std::int64_t speakerIndex);

    ml::MLModel wespeakerModel_;
    AppLogger logger_;
    ANEMemoryOptimizer memoryOptimizer_;
    std::int64_t rowsPerPrediction_ = batchRows;
};

}  // namespace zuruduve
