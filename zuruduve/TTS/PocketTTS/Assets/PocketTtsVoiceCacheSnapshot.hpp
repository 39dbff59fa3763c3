#pragma once
// The key/value-cache snapshot of a shipped voice, one entry per layer.
#include <cstdint>
#include <vector>

namespace zuruduve {

struct PocketTtsVoiceCacheSnapshot {
    struct LayerCache {
        // Shape [2, 1, L, 16, 64], row-major: keys (index 0), then values.
        std::vector<float> cache;
        // The layer's position counter.
        std::int64_t offset = 0;
        bool operator==(const LayerCache&) const = default;
    };

    // Entry i is layer i.
    std::vector<LayerCache> layers;
    // Cached positions L.
    std::int64_t cacheSeqLen = 0;
    bool operator==(const PocketTtsVoiceCacheSnapshot&) const = default;
};

}  // namespace zuruduve
