/*
 * Converts between token ids and model arrays: int32Row packs ids for a model's input, and
 * lastPositionArgmax picks the next id from its output, which lets decodeGreedily alternate
 * between the two.
 */
#include "zuruduve/TTS/G2P/G2PDecoding.hpp"

#include <cmath>
#include <limits>

namespace zuruduve::g2pdecoding {

ml::MLMultiArray int32Row(const std::vector<std::int32_t>& ids) {
    ml::MLMultiArray a({1, static_cast<std::int64_t>(ids.size())}, ml::MLMultiArrayDataType::Int32);
    auto* p = static_cast<std::int32_t*>(a.dataPointer());
    for (std::size_t i = 0; i < ids.size(); ++i) p[i] = ids[i];
    return a;
}

std::optional<std::int32_t> lastPositionArgmax(const ml::MLMultiArray& logits) {
    const auto& shape = logits.shape();
    if (shape.empty()) return std::nullopt;
    const std::int64_t v = shape.back();
    const std::int64_t count = logits.count();
    if (v <= 0 || count <= 0) return 0;
    // For shape [1, 3, 5] the count is 15, so the scan covers elements 10 to 14.
    const std::int64_t start = count - v;  // first score of the last position
    float best = -std::numeric_limits<float>::infinity();
    std::int64_t bestId = 0;
    // Direct pointer access needs packed 32-bit floats; other layouts or types go through value(),
    // with the same comparison after a cast to float.
    if (logits.dataType() == ml::MLMultiArrayDataType::Float32 && logits.isContiguous()) {
        const auto* p = static_cast<const float*>(logits.dataPointer()) + start;
        for (std::int64_t i = 0; i < v; ++i)
            if (p[i] > best) {
                best = p[i];
                bestId = i;
            }
    } else {
        for (std::int64_t i = 0; i < v; ++i) {
            const auto s = static_cast<float>(logits.value(start + i));
            if (s > best) {
                best = s;
                bestId = i;
            }
        }
    }
    // Vocabularies are far below 2^31 entries; an id past that cannot be a token.
    if (bestId > std::numeric_limits<std::int32_t>::max()) return 0;
    return static_cast<std::int32_t>(bestId);
}

}  // namespace zuruduve::g2pdecoding
