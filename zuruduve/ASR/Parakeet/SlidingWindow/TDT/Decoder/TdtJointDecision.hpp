#pragma once
// The result of one joint call.
#include <cstdint>
#include <optional>
#include <vector>

namespace zuruduve {

struct TdtJointDecision {
    std::int64_t token = 0;
    float probability = 0;
    std::int64_t durationBin = 0;  // the duration class, not yet frames
    // Both absent or both present with equal lengths.
    std::optional<std::vector<std::int64_t>> topKIds;
    std::optional<std::vector<float>> topKLogits;
    bool operator==(const TdtJointDecision&) const = default;
};

}  // namespace zuruduve
