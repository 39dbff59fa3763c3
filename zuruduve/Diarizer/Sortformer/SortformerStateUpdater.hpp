#pragma once
// Keeps the Sortformer streaming memory after every model call: cuts the
// chunk's core (finalized) and right-context (tentative) predictions out of
// the model output, pushes the core embeddings into the FIFO, moves FIFO
// overflow into the speaker cache (feeding the silence mean), and compresses
// an overflowing cache back to its capacity, keeping per speaker the frames
// that best represent it plus a few silence frames.
#include <cstdint>
#include <span>
#include <vector>

#include "zuruduve/Diarizer/Sortformer/SortformerConfig.hpp"
#include "zuruduve/Diarizer/Sortformer/SortformerStreamingState.hpp"
#include "zuruduve/Diarizer/Sortformer/StreamingUpdateResult.hpp"
#include "zuruduve/Diarizer/TopScores.hpp"
#include "zuruduve/Shared/AppLogger.hpp"

namespace zuruduve {

class SortformerStateUpdater {
public:
    using TopK = CacheSelection;

    explicit SortformerStateUpdater(SortformerConfig config);

    // `chunk` holds the chunk's embeddings (frames x preEncoderDims), `preds`
    // the model's predictions for cache, FIFO and chunk frames; contexts in
    // output frames. Every check runs before any change: a thrown
    // insufficientChunkLength or insufficientPredsLength leaves the state as it was.
    StreamingUpdateResult streamingUpdate(SortformerStreamingState& state, std::span<const float> chunk,
                                          std::span<const float> preds, int leftContext, int rightContext) const;

    static std::vector<float> applySigmoid(std::span<const float> values);

    // The steps, public for tests and benchmarks. Matrices are frame-major
    // with numSpeakers columns.
    void updateSilenceProfile(SortformerStreamingState& state, std::span<const float> embs,
                              std::span<const float> preds, int frameCount) const;
    void compressSpkcache(SortformerStreamingState& state) const;
    std::vector<float> getLogPredScores(std::span<const float> preds, int frameCount) const;
    void disableLowScores(std::span<const float> preds, std::vector<float>& scores, int frameCount,
                          int minPosScores) const;
    // k highest scores over frameCount frames; indices sorted, one per
    // position, the frame of a kept score or 0 for a disabled position.
    TopK getTopKIndices(std::span<const float> scores, int frameCount, int k) const;
    void boostTopKScores(std::vector<float>& scores, int frameCount, int k, float scaleFactor) const;

    const SortformerConfig& config() const noexcept { return config_; }

private:
    AppLogger logger_{"SortformerStateUpdater"};
    SortformerConfig config_;
};

}  // namespace zuruduve
