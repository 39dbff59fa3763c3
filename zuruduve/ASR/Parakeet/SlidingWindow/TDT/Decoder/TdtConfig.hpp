#pragma once
// Limits and constants of the token-and-duration decoder.
#include <cstdint>
#include <vector>

namespace zuruduve {

struct TdtConfig {
    bool includeTokenDuration = true;  // kept for callers; the greedy decoder always maps durations
    // Most tokens recorded at one encoder frame before the time index is
    // forced on; also the number of flush steps at the end of a last chunk.
    std::int64_t maxSymbolsPerStep = 10;
    // Frames to advance for each duration class of the joint, by class.
    std::vector<std::int64_t> durationBins{0, 1, 2, 3, 4};
    std::int64_t blankId = 8192;
    // Right start positions the bounded overlap search tries (token positions).
    std::int64_t boundarySearchFrames = 20;
    std::int64_t maxTokensPerChunk = 150;
    std::int64_t consecutiveBlankLimit = 5;

    TdtConfig() = default;
    // Stored as given; nothing is validated.
    TdtConfig(bool includeTokenDuration, std::int64_t maxSymbolsPerStep, std::vector<std::int64_t> durationBins,
              std::int64_t blankId, std::int64_t boundarySearchFrames, std::int64_t maxTokensPerChunk,
              std::int64_t consecutiveBlankLimit);

    static const TdtConfig& defaultConfig();
    bool operator==(const TdtConfig&) const = default;
};

}  // namespace zuruduve
