#pragma once
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "zuruduve/ASR/Parakeet/TokenTiming.hpp"
#include "zuruduve/Shared/ASRPerformanceMetrics.hpp"

namespace zuruduve {

// One transcription; every recogniser returns it.
struct ASRResult {
    std::string text;
    float confidence = 0;
    double duration = 0;        // seconds of audio, before padding
    double processingTime = 0;  // wall-clock seconds
    std::optional<std::vector<TokenTiming>> tokenTimings;  // in time order
    std::optional<ASRPerformanceMetrics> performanceMetrics;
    std::optional<std::vector<std::string>> ctcDetectedTerms;  // found by keyword spotting
    std::optional<std::vector<std::string>> ctcAppliedTerms;   // written into text by rescoring
    bool operator==(const ASRResult&) const = default;

    // Real-time factor: duration / processingTime, both as 32-bit floats
    // first (so a processing time of 0 gives infinity).
    float rtfx() const noexcept;

    // A copy with the text replaced and the two term lists set; everything
    // else is kept.
    ASRResult withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                            std::optional<std::vector<std::string>> applied) const;
};

// JSON object keyed by the field names. The first four keys are always
// written and required on reading; the optional fields are left out when
// absent and read as absent when missing or null.
void to_json(nlohmann::json& j, const ASRResult& r);
void from_json(const nlohmann::json& j, ASRResult& r);

}  // namespace zuruduve
