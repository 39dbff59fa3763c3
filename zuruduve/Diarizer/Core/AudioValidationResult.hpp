#pragma once
// Outcome of the audio sanity check.
#include <string>
#include <vector>

namespace zuruduve {

struct AudioValidationResult {
    bool isValid = false;
    float durationSeconds = 0;        // sample count / 16000
    std::vector<std::string> issues;  // in the order they were checked
    bool operator==(const AudioValidationResult&) const = default;
};

}  // namespace zuruduve
