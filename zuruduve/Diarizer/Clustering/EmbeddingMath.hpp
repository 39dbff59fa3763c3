#pragma once
// Arithmetic shared by the speaker records and the speaker utilities.
#include <cstddef>
#include <optional>
#include <vector>

#include "platform/accel/VectorOps.hpp"
#include "zuruduve/Diarizer/Clustering/RawEmbedding.hpp"
#include "zuruduve/Diarizer/Offline/Utils/VDSPOperations.hpp"

namespace zuruduve::embeddingmath {

// The L2-normalised mean of the vectors that have the first one's length
// (others skipped); none when there is nothing to average.
template <class Range, class Values>
std::optional<std::vector<float>> normalizedMean(const Range& items, Values values) {
    if (items.empty()) return std::nullopt;
    std::size_t width = values(*items.begin()).size();
    if (width == 0) return std::nullopt;
    std::vector<float> sum(width, 0.0f);
    std::size_t n = 0;
    for (const auto& item : items) {
        const std::vector<float>& v = values(item);
        if (v.size() != width) continue;
        platform::accel::add(sum.data(), v.data(), sum.data(), width);
        ++n;
    }
    platform::accel::scale(sum.data(), 1.0f / static_cast<float>(n), sum.data(), width);
    VDSPOperations::l2Normalize(sum.data(), sum.data(), width);
    return sum;
}

// a followed by b; over capacity, the newest `capacity` entries, newest first
// (a stable sort, so equal timestamps keep their order).
std::vector<RawEmbedding> mergeRawEmbeddings(const std::vector<RawEmbedding>& a, const std::vector<RawEmbedding>& b,
                                             std::size_t capacity);

}  // namespace zuruduve::embeddingmath
