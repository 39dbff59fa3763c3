/*
 * Reduces an optional exact count and optional limits to one consistent range of at least 1 and,
 * when there are embeddings, at most their number. An exact count overrides both limits.
 */
#include "zuruduve/Diarizer/Offline/Clustering/SpeakerCountConstraints.hpp"

#include <algorithm>
#include <string>

#include "zuruduve/Shared/AppLogger.hpp"

namespace zuruduve {

namespace {
const AppLogger& logger() {
    static const AppLogger instance("SpeakerCountConstraints");
    return instance;
}
}  // namespace

SpeakerCountConstraints SpeakerCountConstraints::resolve(std::int64_t E, std::optional<std::int64_t> numSpeakers,
                                                         std::optional<std::int64_t> minSpeakers,
                                                         std::optional<std::int64_t> maxSpeakers) {
    // With 5 embeddings, an exact count of 8 becomes 5 on both sides. With 0 embeddings both
    // bounds end up as 1.
    std::int64_t upper = numSpeakers ? *numSpeakers : maxSpeakers ? *maxSpeakers : E;
    upper = std::max<std::int64_t>(std::min(upper, E), 1);
    std::int64_t lower = numSpeakers ? *numSpeakers : minSpeakers ? *minSpeakers : 1;
    lower = std::max<std::int64_t>(std::min(lower, E), 1);
    // Only separate limits can cross: minimum 4 and maximum 2 give 2 and 2, and numSpeakers is
    // then set to 2.
    if (upper < lower) {
        logger().warning("minSpeakers (" + std::to_string(lower) + ") > maxSpeakers (" + std::to_string(upper) +
                         "); clamping minSpeakers to " + std::to_string(upper));
        lower = upper;
    }
    SpeakerCountConstraints c;
    c.numSpeakers = lower == upper ? std::optional<std::int64_t>(lower) : numSpeakers;
    c.minSpeakers = lower;
    c.maxSpeakers = upper;
    logger().debug("Resolved constraints: numSpeakers=" + (c.numSpeakers ? std::to_string(*c.numSpeakers) : "nil") +
                   ", min=" + std::to_string(lower) + ", max=" + std::to_string(upper));
    return c;
}

}  // namespace zuruduve
