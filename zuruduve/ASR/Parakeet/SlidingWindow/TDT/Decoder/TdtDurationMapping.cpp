/*
 * Turns a duration class index into the frame count stored at that position, and throws for an
 * index outside the list instead of reading beyond it.
 */
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/Decoder/TdtDurationMapping.hpp"

#include <string>

#include "zuruduve/ASR/Parakeet/ASRError.hpp"

namespace zuruduve::TdtDurationMapping {

std::int64_t mapDurationBin(std::int64_t index, const std::vector<std::int64_t>& durationBins) {
    if (index < 0 || index >= static_cast<std::int64_t>(durationBins.size()))
        throw ASRError::processingFailed("Duration bin index out of range: " + std::to_string(index));
    return durationBins[static_cast<std::size_t>(index)];
}

}  // namespace zuruduve::TdtDurationMapping
