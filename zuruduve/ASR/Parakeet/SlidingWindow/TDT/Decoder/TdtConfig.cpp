/*
 * Stores the decoder's limits as they are passed in and offers one shared instance that holds the
 * default values.
 */
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtConfig.hpp"

namespace zuruduve {

TdtConfig::TdtConfig(bool includeTokenDuration_, std::int64_t maxSymbolsPerStep_,
                     std::vector<std::int64_t> durationBins_, std::int64_t blankId_,
                     std::int64_t boundarySearchFrames_, std::int64_t maxTokensPerChunk_,
                     std::int64_t consecutiveBlankLimit_)
    : includeTokenDuration(includeTokenDuration_),
      maxSymbolsPerStep(maxSymbolsPerStep_),
      durationBins(std::move(durationBins_)),
      blankId(blankId_),
      boundarySearchFrames(boundarySearchFrames_),
      maxTokensPerChunk(maxTokensPerChunk_),
      consecutiveBlankLimit(consecutiveBlankLimit_) {}

const TdtConfig& TdtConfig::defaultConfig() {
    // Built on the first call from the member initializers in the header. C++ makes this
    // initialization thread-safe, and the returned reference stays valid until program exit.
    static const TdtConfig c{};
    return c;
}

}  // namespace zuruduve
