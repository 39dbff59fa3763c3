#pragma once
// The joint model's duration class as a number of encoder frames.
#include <cstdint>
#include <vector>

namespace zuruduve::TdtDurationMapping {

// durationBins[index]; throws ASRError::processingFailed
// ("Duration bin index out of range: <index>") outside the list.
std::int64_t mapDurationBin(std::int64_t index, const std::vector<std::int64_t>& durationBins);

}  // namespace zuruduve::TdtDurationMapping
