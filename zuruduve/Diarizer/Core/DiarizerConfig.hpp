#pragma once
// Settings of the chunked diarizer.
#include <cstdint>

namespace zuruduve {

struct DiarizerConfig {
    // Base cosine-distance threshold; the speaker database matches below 1.2 x
    // and refines below 0.8 x it.
    float clusteringThreshold = 0.7f;
    // Shortest kept segment, and the least speech that creates a new speaker (s).
    float minSpeechDuration = 1.0f;
    // Handed to the speaker database as its minimum embedding-update duration (s).
    float minEmbeddingUpdateDuration = 2.0f;
    // Carried for callers; the chunked diarizer does not read it (s).
    float minSilenceGap = 0.5f;
    // Carried for callers; the chunked diarizer does not read it.
    std::int64_t numClusters = -1;
    // Active segmentation frames a local speaker needs for an identity.
    float minActiveFramesCount = 10.0f;
    // Results also carry the speaker database and the timings.
    bool debugMode = false;
    // Chunk length and overlap (s), rounded to whole seconds when used.
    float chunkDuration = 10.0f;
    float chunkOverlap = 0.0f;

    static DiarizerConfig defaultConfig() { return DiarizerConfig{}; }
    bool operator==(const DiarizerConfig&) const = default;
};

}  // namespace zuruduve
