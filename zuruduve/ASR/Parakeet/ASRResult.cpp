/*
 * Writes transcription results as JSON and reads them back, and derives a speed figure and a
 * rescored copy. Reading fills a separate result and hands it over at the end, so a rejected
 * document leaves the caller's object unchanged. The type errors raised here name the key at
 * fault.
 */
#include "zuruduve/ASR/Parakeet/ASRResult.hpp"

#include "zuruduve/ASR/Parakeet/RecognitionJson.hpp"

namespace zuruduve {

namespace rj = recognitionjson;

// Ten seconds of audio processed in two give 5, so higher is faster. If both values are 0 the
// result is NaN.
float ASRResult::rtfx() const noexcept { return static_cast<float>(duration) / static_cast<float>(processingTime); }

ASRResult ASRResult::withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                                   std::optional<std::vector<std::string>> applied) const {
    ASRResult r = *this;
    r.text = std::move(newText);
    // Both lists are overwritten in any case: passing nullopt clears a list the original had.
    r.ctcDetectedTerms = std::move(detected);
    r.ctcAppliedTerms = std::move(applied);
    return r;
}

void to_json(nlohmann::json& j, const ASRResult& r) {
    // Starting from an empty object drops whatever j held before, so absent fields leave no stale
    // key.
    j = nlohmann::json::object();
    j["text"] = r.text;
    // Confidence is a 32-bit float; assigned directly it would be widened to double, and 0.9 would
    // be written as 0.8999999761581421.
    j["confidence"] = rj::floatAsWritten(r.confidence);
    j["duration"] = r.duration;
    j["processingTime"] = r.processingTime;
    if (r.tokenTimings) j["tokenTimings"] = *r.tokenTimings;
    if (r.performanceMetrics) j["performanceMetrics"] = *r.performanceMetrics;
    if (r.ctcDetectedTerms) j["ctcDetectedTerms"] = *r.ctcDetectedTerms;
    if (r.ctcAppliedTerms) j["ctcAppliedTerms"] = *r.ctcAppliedTerms;
}

namespace {

// A missing or null key is an absent field.
const nlohmann::json* optionalValue(const nlohmann::json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return nullptr;
    return &*it;
}

// The array check is needed because iterating other kinds would not fail: nlohmann::json visits a
// scalar as one element, so a lone string would pass as a list of one.
std::vector<std::string> stringList(const nlohmann::json& v, const char* key) {
    if (!v.is_array())
        throw nlohmann::json::type_error::create(
            302, std::string("type must be array, but is ") + v.type_name() + " for key \"" + key + "\"", &v);
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(rj::string(e, key));
    return out;
}

}  // namespace

void from_json(const nlohmann::json& j, ASRResult& r) {
    rj::requireObject(j, "ASRResult");
    ASRResult out;
    out.text = rj::string(rj::required(j, "text"), "text");
    out.confidence = static_cast<float>(rj::number(rj::required(j, "confidence"), "confidence"));
    out.duration = rj::number(rj::required(j, "duration"), "duration");
    out.processingTime = rj::number(rj::required(j, "processingTime"), "processingTime");
    // An empty array gives a present but empty list, which is distinct from a missing or null key.
    if (const auto* v = optionalValue(j, "tokenTimings")) {
        if (!v->is_array())
            throw nlohmann::json::type_error::create(
                302, std::string("type must be array, but is ") + v->type_name() + " for key \"tokenTimings\"", v);
        std::vector<TokenTiming> timings;
        timings.reserve(v->size());
        for (const auto& e : *v) timings.push_back(e.get<TokenTiming>());
        out.tokenTimings = std::move(timings);
    }
    if (const auto* v = optionalValue(j, "performanceMetrics")) {
        rj::requireObject(*v, "performanceMetrics");
        out.performanceMetrics = v->get<ASRPerformanceMetrics>();
    }
    if (const auto* v = optionalValue(j, "ctcDetectedTerms")) out.ctcDetectedTerms = stringList(*v, "ctcDetectedTerms");
    if (const auto* v = optionalValue(j, "ctcAppliedTerms")) out.ctcAppliedTerms = stringList(*v, "ctcAppliedTerms");
    // Assigned last, after everything that can reject the input.
    r = std::move(out);
}

}  // namespace zuruduve
