/*
 * Writes the figures of one recognition run as a text report or as JSON, and reads them back from
 * JSON. Float fields pass through their shortest decimal form on the way out, while the double
 * fields are stored as they are.
 */
#include "zuruduve/Shared/ASRPerformanceMetrics.hpp"

#include <charconv>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace zuruduve {

namespace {

// The format must take exactly one double. Text beyond 63 characters is cut off, not written past
// the buffer.
std::string printfed(const char* format, double value) {
    char buf[64];
    std::snprintf(buf, sizeof buf, format, value);
    return buf;
}

// A Float written as its own shortest digits ("42.04", not 42.040000915527344).
double floatAsWritten(float f) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, f);
    // Starts from the plainly widened value, which remains the result if from_chars cannot parse
    // the digits.
    double d = f;
    std::from_chars(buf, r.ptr, d);
    return d;
}

}  // namespace

std::string ASRPerformanceMetrics::summary() const {
    std::string s = "Performance Metrics:\n";
    s += "- Preprocessor: " + printfed("%.3f", preprocessorTime) + "s\n";
    s += "- Encoder: " + printfed("%.3f", encoderTime) + "s\n";
    s += "- Decoder: " + printfed("%.3f", decoderTime) + "s\n";
    s += "- Total: " + printfed("%.3f", totalProcessingTime) + "s\n";
    s += "- RTFx: " + printfed("%.1f", rtfx) + "x real-time\n";
    s += "- Peak Memory: " + printfed("%.1f", peakMemoryMB) + " MB\n";
    // The doubled percent sign prints one: 42.04 becomes "42.0%".
    s += "- GPU Utilization: " + (gpuUtilization ? printfed("%.1f%%", *gpuUtilization) : std::string("N/A"));
    return s;
}

void to_json(nlohmann::json& j, const ASRPerformanceMetrics& m) {
    j = nlohmann::json::object();
    j["preprocessorTime"] = m.preprocessorTime;
    j["encoderTime"] = m.encoderTime;
    j["decoderTime"] = m.decoderTime;
    j["totalProcessingTime"] = m.totalProcessingTime;
    j["rtfx"] = floatAsWritten(m.rtfx);
    j["peakMemoryMB"] = floatAsWritten(m.peakMemoryMB);
    // An absent value leaves the key out altogether; no null is written.
    if (m.gpuUtilization) j["gpuUtilization"] = floatAsWritten(*m.gpuUtilization);
}

namespace {

// Numbers only: nlohmann would otherwise read a boolean as 0 or 1.
double requiredNumber(const nlohmann::json& j, const char* key) {
    // at() throws when the key is missing, so absent and mistyped fields both end in a JSON
    // exception. Integers count as numbers and are converted.
    const auto& v = j.at(key);
    if (!v.is_number())
        throw nlohmann::json::type_error::create(302, std::string("type must be number, but is ") + v.type_name() +
                                                          " for key \"" + key + "\"",
                                                 &v);
    return v.get<double>();
}

}  // namespace

void from_json(const nlohmann::json& j, ASRPerformanceMetrics& m) {
    // Fills a local record first, so an exception from any field leaves the caller's m unchanged.
    ASRPerformanceMetrics out;
    out.preprocessorTime = requiredNumber(j, "preprocessorTime");
    out.encoderTime = requiredNumber(j, "encoderTime");
    out.decoderTime = requiredNumber(j, "decoderTime");
    out.totalProcessingTime = requiredNumber(j, "totalProcessingTime");
    out.rtfx = static_cast<float>(requiredNumber(j, "rtfx"));
    out.peakMemoryMB = static_cast<float>(requiredNumber(j, "peakMemoryMB"));
    auto it = j.find("gpuUtilization");
    // Only a missing key or null means absent; a string or boolean here still throws.
    if (it != j.end() && !it->is_null()) out.gpuUtilization = static_cast<float>(requiredNumber(j, "gpuUtilization"));
    m = out;
}

}  // namespace zuruduve
