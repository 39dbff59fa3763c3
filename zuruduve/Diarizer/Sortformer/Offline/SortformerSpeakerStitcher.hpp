#pragma once
// Matches the speaker slots of one offline window with the slots of the
// result so far over the frames both cover.
#include <cstdint>
#include <span>
#include <vector>

namespace zuruduve {

struct SortformerSpeakerStitcher {
    // For each window slot, the global slot it is written to: the permutation
    // with the largest activity agreement (ties: the earliest in swap order,
    // so the identity when nothing tells them apart). Both arrays are
    // frame-major; too few values give the identity.
    static std::vector<std::int64_t> alignment(std::span<const float> global, std::span<const float> window,
                                               std::int64_t frames, std::int64_t numSpeakers);
};

}  // namespace zuruduve
