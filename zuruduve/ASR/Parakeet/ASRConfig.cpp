/*
 * Builds recogniser settings, bringing two of the values into range, and holds one shared set of
 * defaults.
 */
#include "zuruduve/ASR/Parakeet/ASRConfig.hpp"

#include <cmath>

namespace zuruduve {

// A concurrency of 0 or -3 becomes 1 and a gap of 0.2 becomes 0.5; the other values are stored
// unchecked.
ASRConfig::ASRConfig(std::int64_t sampleRate_, TdtConfig tdtConfig_, std::int64_t encoderHiddenSize_,
                     std::int64_t parallelChunkConcurrency_, bool streamingEnabled_, std::int64_t streamingThreshold_,
                     std::optional<bool> melChunkContext_, bool dualDecodeArbitration_, bool seamGapRepair_,
                     double seamGapRepairMinGapSeconds_)
    : sampleRate(sampleRate_),
      tdtConfig(std::move(tdtConfig_)),
      encoderHiddenSize(encoderHiddenSize_),
      parallelChunkConcurrency(parallelChunkConcurrency_ <= 1 ? 1 : parallelChunkConcurrency_),
      streamingEnabled(streamingEnabled_),
      streamingThreshold(streamingThreshold_),
      melChunkContextOverride(melChunkContext_),
      dualDecodeArbitration(dualDecodeArbitration_),
      seamGapRepair(seamGapRepair_),
      seamGapRepairMinGapSeconds(std::isnan(seamGapRepairMinGapSeconds_) ? 0.5
                                                                          : std::fmax(seamGapRepairMinGapSeconds_, 0.5)) {}

const ASRConfig& ASRConfig::defaultConfig() {
    // Built once on the first call, even when threads race for it, and kept until the program
    // exits, so callers may hold the reference.
    static const ASRConfig c{};
    return c;
}

}  // namespace zuruduve
