#pragma once
// Consistent speaker-count bounds from the exact count and the two limits.
#include <cstdint>
#include <optional>

namespace zuruduve {

struct SpeakerCountConstraints {
    std::optional<std::int64_t> numSpeakers;  // present whenever the bounds coincide
    std::int64_t minSpeakers = 1;
    std::int64_t maxSpeakers = 1;

    static SpeakerCountConstraints resolve(std::int64_t numEmbeddings, std::optional<std::int64_t> numSpeakers,
                                           std::optional<std::int64_t> minSpeakers,
                                           std::optional<std::int64_t> maxSpeakers);
};

}  // namespace zuruduve
