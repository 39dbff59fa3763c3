/*
 * Copies a range of the samples held in memory into the caller's buffer, with the count settled by
 * copiedSampleCount.
 */
#include "zuruduve/Shared/ArrayAudioSampleSource.hpp"

#include <algorithm>

namespace zuruduve {

void ArrayAudioSampleSource::copySamples(std::span<float> destination, std::int64_t offset,
                                         std::int64_t count) const {
    const std::int64_t n = copiedSampleCount(sampleCount(), destination.size(), offset, count);
    // With nothing to copy, no iterator is formed.
    if (n <= 0) return;
    const auto begin = samples_.begin() + std::max<std::int64_t>(offset, 0);
    std::copy(begin, begin + n, destination.begin());
}

}  // namespace zuruduve
