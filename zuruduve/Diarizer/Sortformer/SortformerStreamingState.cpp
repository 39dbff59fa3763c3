/*
 * Sizes the streaming memory from the configuration, treating negative sizes as zero, and empties
 * it again.
 */
#include "zuruduve/Diarizer/Sortformer/SortformerStreamingState.hpp"

#include <algorithm>

namespace zuruduve {

SortformerStreamingState::SortformerStreamingState(const SortformerConfig& config)
    : meanSilenceEmbedding(static_cast<std::size_t>(std::max(config.preEncoderDims, 0)), 0.0f) {
    const auto dims = static_cast<std::size_t>(std::max(config.preEncoderDims, 0));
    // Counted in floats, not frames: a length of 4, an update period of 2 and 3 dimensions reserve
    // (4 + 2) * 3 = 18.
    spkcache.reserve(static_cast<std::size_t>(std::max(config.spkcacheLen + config.spkcacheUpdatePeriod, 0)) * dims);
    fifo.reserve(static_cast<std::size_t>(std::max(config.fifoLen + config.chunkLen, 0)) * dims);
}

void SortformerStreamingState::cleanup() {
    spkcache.clear();
    fifo.clear();
    meanSilenceEmbedding.clear();
    spkcachePreds.reset();
    fifoPreds.reset();
    spkcacheLength = 0;
    fifoLength = 0;
    silenceFrameCount = 0;
}

}  // namespace zuruduve
