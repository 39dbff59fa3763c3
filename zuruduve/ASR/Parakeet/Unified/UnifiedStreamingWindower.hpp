#pragma once
// Plans the overlapping fixed-size windows of the unified streaming encoder:
// window k ends at (C + R + k·C) frames, starts one window length earlier
// (at least 0) and decodes frames k·C ... k·C + C − 1; the final window ends
// at the last sample and holds nothing back.
#include <cstdint>
#include <optional>

#include "zuruduve/ASR/Parakeet/Unified/UnifiedConfig.hpp"

namespace zuruduve {

struct UnifiedStreamingWindower {
    struct WindowPlan {
        std::int64_t startSample = 0;
        std::int64_t endSample = 0;
        std::int64_t startFrame = 0;
        std::int64_t rightContextFrames = 0;
        bool operator==(const WindowPlan&) const = default;
    };

    explicit UnifiedStreamingWindower(UnifiedConfig c) : config(c) {}

    std::optional<WindowPlan> nextWindow(std::int64_t totalSamples, bool isFinal);

    UnifiedConfig config;
    std::int64_t consumedSamples = 0;
    std::int64_t decodedFrames = 0;
    bool finalFlushEmitted = false;
};

}  // namespace zuruduve
