/*
 * Keeps the stage durations of a run, reports each stage's share and the slowest stage, and
 * converts the whole to and from JSON. A single ordered stage table feeds both reports, so their
 * names agree. The constructor computes the totals, while decoding takes them from the JSON, so a
 * decoded object's totals need not equal the sum of its stages.
 */
#include "zuruduve/Diarizer/Core/PipelineTimings.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <utility>

namespace zuruduve {

// Inference covers the three middle stages; processing covers all six. Stages of 2, 1, 3, 4, 1 and
// 1 seconds give 8 seconds of inference and 12 of processing.
PipelineTimings::PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds,
                                 double segmentationSeconds, double embeddingExtractionSeconds,
                                 double speakerClusteringSeconds, double postProcessingSeconds)
    : modelCompilationSeconds_(modelCompilationSeconds),
      audioLoadingSeconds_(audioLoadingSeconds),
      segmentationSeconds_(segmentationSeconds),
      embeddingExtractionSeconds_(embeddingExtractionSeconds),
      speakerClusteringSeconds_(speakerClusteringSeconds),
      postProcessingSeconds_(postProcessingSeconds),
      totalInferenceSeconds_(segmentationSeconds + embeddingExtractionSeconds + speakerClusteringSeconds),
      totalProcessingSeconds_(modelCompilationSeconds + audioLoadingSeconds + segmentationSeconds +
                              embeddingExtractionSeconds + speakerClusteringSeconds + postProcessingSeconds) {}

namespace {
// The order of the rows matters: bottleneckStage settles ties by it. The names are string
// literals, so the pointers outlive the array.
std::array<std::pair<const char*, double>, 6> stages(const PipelineTimings& t) {
    return {{{"Model Compilation", t.modelCompilationSeconds()},
             {"Audio Loading", t.audioLoadingSeconds()},
             {"Segmentation", t.segmentationSeconds()},
             {"Embedding Extraction", t.embeddingExtractionSeconds()},
             {"Speaker Clustering", t.speakerClusteringSeconds()},
             {"Post Processing", t.postProcessingSeconds()}}};
}
}  // namespace

std::map<std::string, double> PipelineTimings::stagePercentages() const {
    std::map<std::string, double> out;
    // Written as a negated comparison so that a NaN total also returns the empty map, as zero and
    // negative totals do.
    if (!(totalProcessingSeconds_ > 0)) return out;
    // With a total of 12 seconds, a stage of 3 seconds gets 25 percent.
    for (const auto& [name, seconds] : stages(*this)) out[name] = seconds / totalProcessingSeconds_ * 100.0;
    return out;
}

std::string PipelineTimings::bottleneckStage() const {
    auto all = stages(*this);
    auto best = all[0];
    // The strict comparison keeps the earlier stage on a tie, so timings that are all zero yield
    // "Model Compilation".
    for (std::size_t i = 1; i < all.size(); ++i)
        if (all[i].second > best.second) best = all[i];
    return best.first;
}

template <class J>
void writeTimings(J& j, const PipelineTimings& t) {
    // Assigning an object first discards whatever j held before.
    j = J::object();
    j["modelCompilationSeconds"] = t.modelCompilationSeconds();
    j["audioLoadingSeconds"] = t.audioLoadingSeconds();
    j["segmentationSeconds"] = t.segmentationSeconds();
    j["embeddingExtractionSeconds"] = t.embeddingExtractionSeconds();
    j["speakerClusteringSeconds"] = t.speakerClusteringSeconds();
    j["postProcessingSeconds"] = t.postProcessingSeconds();
    j["totalInferenceSeconds"] = t.totalInferenceSeconds();
    j["totalProcessingSeconds"] = t.totalProcessingSeconds();
}

// Must stay outside the anonymous namespace, since the class befriends zuruduve::readTimings and
// the body writes private fields.
template <class J>
void readTimings(const J& j, PipelineTimings& t) {
    // Filled separately and copied at the end, so t keeps its old values when a key is missing or
    // has the wrong type.
    PipelineTimings r;
    r.modelCompilationSeconds_ = j.at("modelCompilationSeconds").template get<double>();
    r.audioLoadingSeconds_ = j.at("audioLoadingSeconds").template get<double>();
    r.segmentationSeconds_ = j.at("segmentationSeconds").template get<double>();
    r.embeddingExtractionSeconds_ = j.at("embeddingExtractionSeconds").template get<double>();
    r.speakerClusteringSeconds_ = j.at("speakerClusteringSeconds").template get<double>();
    r.postProcessingSeconds_ = j.at("postProcessingSeconds").template get<double>();
    r.totalInferenceSeconds_ = j.at("totalInferenceSeconds").template get<double>();
    r.totalProcessingSeconds_ = j.at("totalProcessingSeconds").template get<double>();
    t = r;
}

void to_json(nlohmann::json& j, const PipelineTimings& t) { writeTimings(j, t); }
void to_json(nlohmann::ordered_json& j, const PipelineTimings& t) { writeTimings(j, t); }
void from_json(const nlohmann::json& j, PipelineTimings& t) { readTimings(j, t); }
void from_json(const nlohmann::ordered_json& j, PipelineTimings& t) { readTimings(j, t); }

}  // namespace zuruduve
