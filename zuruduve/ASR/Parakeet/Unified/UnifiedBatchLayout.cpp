#include "zuruduve/ASR/Parakeet/Unified/UnifiedBatchLayout.hpp"

namespace zuruduve {

std::vector<std::int64_t> UnifiedBatchLayout::chunkStarts(std::int64_t totalSamples) const {
    std::vector<std::int64_t> starts;
    if (totalSamples < 1) return starts;
    starts.push_back(0);
    const std::int64_t stride = strideSamples();
    // A stride of zero (a window shorter than two frames) would never advance.
    if (stride <= 0 || stride >= totalSamples) return starts;
    for (std::int64_t start = stride; start < totalSamples; start += stride)
        if (start + overlapSamples() < totalSamples) starts.push_back(start);
    return starts;
}

}  // namespace zuruduve
