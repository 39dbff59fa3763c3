#pragma once
// Window layout of the unified batch recogniser: windows of 15 s rounded
// down to whole encoder frames (239360 samples at 16 kHz), overlapping by
// 2 s (or half a window if less), also in whole frames.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "zuruduve/ASR/Parakeet/Unified/UnifiedConfig.hpp"

namespace zuruduve {

struct UnifiedBatchLayout {
    UnifiedConfig config;

    std::int64_t windowSamples() const noexcept {
        const std::int64_t S = config.frameSamples();
        return S * (15 * config.sampleRate() / S);
    }
    std::int64_t overlapSamples() const noexcept {
        const std::int64_t S = config.frameSamples();
        return S * (std::min(windowSamples() / 2, 2 * config.sampleRate()) / S);
    }
    std::int64_t strideSamples() const noexcept { return windowSamples() - overlapSamples(); }

    // Starts of the windows over `totalSamples`; each covers [start, min(start + W, N)).
    std::vector<std::int64_t> chunkStarts(std::int64_t totalSamples) const;
};

}  // namespace zuruduve
