#pragma once
// Cuts the log-mel features of a whole buffer into model chunks with left
// and right context. A chunk is handed out only when its whole right
// context exists.
#include <optional>
#include <span>
#include <vector>

#include "zuruduve/Diarizer/Sortformer/SortformerConfig.hpp"

namespace zuruduve {

struct SortformerFeatureLoader {
    struct Chunk {
        std::vector<float> chunkFeatures;
        int chunkLength = 0;
        int leftOffset = 0;
        int rightOffset = 0;
    };

    // 16 kHz audio through the default Sortformer front end.
    SortformerFeatureLoader(const SortformerConfig& config, std::span<const float> audio);
    // From features already computed (frame-major, melFeatures per frame).
    SortformerFeatureLoader(const SortformerConfig& config, std::vector<float> features, int frameCount);

    std::optional<Chunk> next();
    int numChunks() const noexcept { return numChunks_; }

    int lc = 0;
    int rc = 0;
    int chunkLen = 0;
    int melFeatures = 0;
    std::vector<float> featSeq;
    int featLength = 0;
    int featSeqLength = 0;
    int startFeat = 0;
    int endFeat = 0;

private:
    int numChunks_ = 0;
};

}  // namespace zuruduve
