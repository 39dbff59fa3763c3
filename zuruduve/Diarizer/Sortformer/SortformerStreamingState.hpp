#pragma once
// The streaming memory of the Sortformer model: the speaker cache and the
// FIFO of pre-encoder embeddings with their speaker probabilities, and the
// running mean of silent frames' embeddings. Frame-major throughout.
#include <optional>
#include <vector>

#include "zuruduve/Diarizer/Sortformer/SortformerConfig.hpp"

namespace zuruduve {

struct SortformerStreamingState {
    std::vector<float> spkcache;
    int spkcacheLength = 0;
    std::optional<std::vector<float>> spkcachePreds;  // absent until the cache first overflows
    std::vector<float> fifo;
    int fifoLength = 0;
    std::optional<std::vector<float>> fifoPreds;  // absent until the first chunk
    std::vector<float> meanSilenceEmbedding;
    int silenceFrameCount = 0;

    SortformerStreamingState() = default;
    // Empty cache and FIFO with room reserved, a zero silence mean.
    explicit SortformerStreamingState(const SortformerConfig& config);
    // Everything emptied (the mean too); replaced before the next model call.
    void cleanup();
};

}  // namespace zuruduve
