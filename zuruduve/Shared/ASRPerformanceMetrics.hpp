#pragma once
// How fast a recognition ran: stage times, speed relative to real time, peak
// memory and an optional graphics-processor load.
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace zuruduve {

struct ASRPerformanceMetrics {
    double preprocessorTime = 0;
    double encoderTime = 0;
    double decoderTime = 0;
    double totalProcessingTime = 0;
    float rtfx = 0;
    float peakMemoryMB = 0;
    std::optional<float> gpuUtilization;  // percent; absent when not measured

    // Eight lines, no line feed after the last.
    std::string summary() const;
    bool operator==(const ASRPerformanceMetrics&) const = default;
};

// JSON keys are the field names; "gpuUtilization" only when present. Reading
// needs the first six as numbers (nlohmann::json errors otherwise) and takes
// a missing or null "gpuUtilization" as absent.
void to_json(nlohmann::json& j, const ASRPerformanceMetrics& m);
void from_json(const nlohmann::json& j, ASRPerformanceMetrics& m);

}  // namespace zuruduve
