#pragma once
// Durations (s) of the stages of one diarization run, with the two totals
// derived once at construction and stored.
#include <map>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace zuruduve {

class PipelineTimings {
public:
    PipelineTimings(double modelCompilationSeconds = 0, double audioLoadingSeconds = 0,
                    double segmentationSeconds = 0, double embeddingExtractionSeconds = 0,
                    double speakerClusteringSeconds = 0, double postProcessingSeconds = 0);

    double modelCompilationSeconds() const { return modelCompilationSeconds_; }
    double audioLoadingSeconds() const { return audioLoadingSeconds_; }
    double segmentationSeconds() const { return segmentationSeconds_; }
    double embeddingExtractionSeconds() const { return embeddingExtractionSeconds_; }
    double speakerClusteringSeconds() const { return speakerClusteringSeconds_; }
    double postProcessingSeconds() const { return postProcessingSeconds_; }
    double totalInferenceSeconds() const { return totalInferenceSeconds_; }
    double totalProcessingSeconds() const { return totalProcessingSeconds_; }

    // Stage name -> percent of the stored total; empty unless the total is positive.
    std::map<std::string, double> stagePercentages() const;
    // The longest stage; of equal ones the earlier in pipeline order.
    std::string bottleneckStage() const;

    bool operator==(const PipelineTimings&) const = default;

    // All eight fields under their own names; decoding reads the totals as stored
    // and fails with nlohmann's error on a missing key or a value of the wrong kind.
    // Both JSON flavours: ordered_json keeps the field order when writing.
    friend void to_json(nlohmann::json& j, const PipelineTimings& t);
    friend void to_json(nlohmann::ordered_json& j, const PipelineTimings& t);
    friend void from_json(const nlohmann::json& j, PipelineTimings& t);
    friend void from_json(const nlohmann::ordered_json& j, PipelineTimings& t);

private:
    template <class J> friend void readTimings(const J& j, PipelineTimings& t);
    double modelCompilationSeconds_;
    double audioLoadingSeconds_;
    double segmentationSeconds_;
    double embeddingExtractionSeconds_;
    double speakerClusteringSeconds_;
    double postProcessingSeconds_;
    double totalInferenceSeconds_;
    double totalProcessingSeconds_;
};

}  // namespace zuruduve
