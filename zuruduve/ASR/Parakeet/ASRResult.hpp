#pragma once
#include <optional>
#include <string>
#include <vector>

#include "zuruduve/ASR/Parakeet/TokenTiming.hpp"
#include "zuruduve/Shared/ASRPerformanceMetrics.hpp"

namespace zuruduve {

// One transcription; every recogniser returns it.
struct ASRResult {
    std::string text;
    float confidence = 0;
    double duration = 0;        // seconds of audio, before padding
    double processingTime = 0;  // wall-clock seconds
    std::optional<std::vector<TokenTiming>> tokenTimings;
    std::optional<ASRPerformanceMetrics> performanceMetrics;
    std::optional<std::vector<std::string>> ctcDetectedTerms;
    std::optional<std::vector<std::string>> ctcAppliedTerms;
    bool operator==(const ASRResult&) const = default;
};

}  // namespace zuruduve
