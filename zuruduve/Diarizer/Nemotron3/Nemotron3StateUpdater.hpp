#pragma once
// Advances the Nemotron 3 streaming memory after each model call: cuts the
// chunk's 10 ms core rows out of the high-resolution predictions, appends the
// core's embeddings to the FIFO, moves what the FIFO pushes out into the
// speaker cache, and compresses an overflowing cache back to spkcacheLen
// frames, keeping per speaker the frames that speak most clearly for it plus
// spkcacheSilFramesPerSpk rows of the learned silence embedding.
#include <cstdint>
#include <span>
#include <vector>

#include "zuruduve/Diarizer/Nemotron3/Nemotron3ChunkResult.hpp"
#include "zuruduve/Diarizer/Nemotron3/Nemotron3Config.hpp"
#include "zuruduve/Diarizer/Nemotron3/Nemotron3StreamingState.hpp"
#include "zuruduve/Diarizer/TopScores.hpp"

namespace zuruduve {

class Nemotron3StateUpdater {
public:
    struct Compressed {
        std::vector<float> cache;       // spkcacheLen x preEncoderDims
        std::vector<float> cachePreds;  // spkcacheLen x numSpeakers
    };
    using TopK = CacheSelection;

    Nemotron3StateUpdater(Nemotron3Config config, std::vector<float> silenceEmbedding);

    // `predictions` hold the cache, FIFO and chunk-window rows in the model's
    // order (highResPredictions upsampleFactor rows for each); lc and rc are
    // the context frames present. Every size is checked before the state
    // changes: a shortfall or a state that does not fit the configuration
    // throws invalidState and leaves the state as it was.
    Nemotron3ChunkResult update(Nemotron3StreamingState& state, std::span<const float> chunkEmbeddings,
                                std::int64_t chunkEncLength, std::span<const float> predictions,
                                std::span<const float> highResPredictions, std::int64_t lc, std::int64_t rc) const;

    // The steps of the cache compression, frame-major with numSpeakers columns.
    // compressSpkcache throws invalidState when the silence embedding is
    // shorter than preEncoderDims or the arrays hold fewer than frameCount rows.
    Compressed compressSpkcache(std::span<const float> embs, std::span<const float> preds,
                                std::int64_t frameCount) const;
    std::vector<float> logPredScores(std::span<const float> preds, std::int64_t frameCount) const;
    void disableLowScores(std::span<const float> preds, std::vector<float>& scores, std::int64_t frameCount,
                          std::int64_t minPosScores) const;
    void boostTopKScores(std::vector<float>& scores, std::int64_t frameCount, std::int64_t k, float scaleFactor) const;
    TopK topKIndices(std::span<const float> scores, std::int64_t frameCount, std::int64_t k) const;

    const Nemotron3Config& config() const noexcept { return config_; }

private:
    void requireSilenceEmbedding() const;

    Nemotron3Config config_;
    std::vector<float> silenceEmbedding_;
};

}  // namespace zuruduve
