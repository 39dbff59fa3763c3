#pragma once
// Configuration of the Parakeet recognisers.
#include <cstdint>
#include <optional>

#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtConfig.hpp"

namespace zuruduve {

struct ASRConfig {
    // Rate of the samples handed in, Hz; also the target of file conversion.
    std::int64_t sampleRate = 16000;
    TdtConfig tdtConfig;
    std::int64_t encoderHiddenSize = 1024;
    // Recognisers that decode chunks of long audio at once; at least 1.
    std::int64_t parallelChunkConcurrency = 4;
    // Whether a file may be transcribed from a memory-mapped temporary file.
    bool streamingEnabled = true;
    // Estimated samples above which a file takes that path (30 s at 16 kHz).
    std::int64_t streamingThreshold = 480000;
    // Forces the mel-context chunk layout on or off; absent lets the
    // recogniser decide by model version.
    std::optional<bool> melChunkContextOverride;
    bool dualDecodeArbitration = false;
    bool seamGapRepair = true;
    // Smallest seam gap that repair considers, seconds; at least 0.5.
    double seamGapRepairMinGapSeconds = 1.5;

    ASRConfig() = default;
    // Clamps parallelChunkConcurrency to at least 1 and
    // seamGapRepairMinGapSeconds to at least 0.5 (NaN gives 0.5).
    ASRConfig(std::int64_t sampleRate, TdtConfig tdtConfig, std::int64_t encoderHiddenSize,
              std::int64_t parallelChunkConcurrency, bool streamingEnabled, std::int64_t streamingThreshold,
              std::optional<bool> melChunkContext, bool dualDecodeArbitration, bool seamGapRepair,
              double seamGapRepairMinGapSeconds);

    static const ASRConfig& defaultConfig();

    // The override when present, otherwise true.
    bool melChunkContext() const noexcept { return melChunkContextOverride.value_or(true); }

    bool operator==(const ASRConfig&) const = default;
};

}  // namespace zuruduve
