#pragma once
#include <vector>

namespace zuruduve {

// The frames one chunk finalized and its look-ahead frames, frame-major.
struct StreamingUpdateResult {
    std::vector<float> confirmed;
    std::vector<float> tentative;
    int numSpeakers = 0;

    int confirmedFrameCount() const noexcept {
        return numSpeakers > 0 ? static_cast<int>(confirmed.size()) / numSpeakers : 0;
    }
    int tentativeFrameCount() const noexcept {
        return numSpeakers > 0 ? static_cast<int>(tentative.size()) / numSpeakers : 0;
    }
};

}  // namespace zuruduve
