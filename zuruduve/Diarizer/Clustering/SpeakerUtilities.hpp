#pragma once
// Stateless operations on speaker embeddings and records: the cosine
// distance of every database comparison, embedding checks, the assignment
// rule, and functional forms of the record operations that return new
// values. Nothing throws; failures are false, none or a failure result,
// logged under "SpeakerUtilities".
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zuruduve/Diarizer/Clustering/RawEmbedding.hpp"
#include "zuruduve/Diarizer/Clustering/Speaker.hpp"

namespace zuruduve::SpeakerUtilities {

struct AssignmentConfig {
    float maxDistanceForAssignment;
    float maxDistanceForUpdate;
    float minSpeakerDuration;  // s
    float minSegmentDuration;  // s

    static AssignmentConfig macOS() { return {0.65f, 0.45f, 4.0f, 1.0f}; }
    static AssignmentConfig iOS() { return {0.55f, 0.45f, 4.0f, 1.0f}; }
    // The desktop preset: this library runs on a desktop platform.
    static AssignmentConfig current() { return macOS(); }
    bool operator==(const AssignmentConfig&) const = default;
};

struct AssignmentDecision {
    bool shouldAssign;
    bool shouldUpdate;
    float confidence;
    std::string reason;
};

struct SpeakerCreationParams {
    // No name gives "Speaker " and the id.
    SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration,
                          std::vector<float> embedding, Date createdAt, Date updatedAt);
    std::string id;
    std::string name;
    float duration;
    std::vector<float> embedding;
    Date createdAt;
    Date updatedAt;
};

// success carrying the parameters, or failure carrying a reason.
struct SpeakerCreationResult {
    std::optional<SpeakerCreationParams> params;
    std::string failureReason;

    static SpeakerCreationResult success(SpeakerCreationParams p) { return {std::move(p), {}}; }
    static SpeakerCreationResult failure(std::string reason) { return {std::nullopt, std::move(reason)}; }
    bool isSuccess() const { return params.has_value(); }
};

struct SpeakerUpdateResult {
    std::optional<std::vector<float>> updatedMainEmbedding;
    std::vector<RawEmbedding> updatedRawEmbeddings;
    float updatedDuration;
    bool shouldRecalculate;
};

struct ClosestSpeaker {
    std::optional<Speaker> speaker;
    float distance;
};

struct RawEmbeddingAddition {
    std::vector<RawEmbedding> updated;
    bool shouldRecalculate;
};

struct RawEmbeddingRemoval {
    std::vector<RawEmbedding> updated;
    std::optional<RawEmbedding> removed;
    bool shouldRecalculate;
};

struct SpeakerMerge {
    std::vector<RawEmbedding> mergedRaw;
    float mergedDuration;
    std::optional<std::vector<float>> newMainEmbedding;
};

// 1 - cosine similarity in [0, 2]; infinity (with a log line) for empty,
// unequal-length or zero vectors. Vectors of unit length (within 0.001 in
// squared norm) use the plain dot product.
float cosineDistance(std::span<const float> a, std::span<const float> b);
bool validateEmbedding(std::span<const float> embedding, float minMagnitude);
AssignmentDecision shouldAssignSpeaker(float distance, float duration, const AssignmentConfig& config);
// The first closest candidate by main embedding; (none, infinity) without one.
ClosestSpeaker findClosestSpeaker(std::span<const float> embedding, const std::vector<Speaker>& candidates);
SpeakerCreationResult validateSpeakerCreation(const std::string& id, const std::optional<std::string>& name,
                                              float duration, std::span<const float> embedding,
                                              const AssignmentConfig& config);
std::optional<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name, float duration,
                                     std::span<const float> embedding, const AssignmentConfig& config);
// normalise(alpha x normalise(current) + (1 - alpha) x normalise(new)).
std::optional<std::vector<float>> updateEmbedding(std::span<const float> current, std::span<const float> newEmbedding,
                                                  float alpha);
// maxCapacity below 1 is read as 1.
std::optional<RawEmbeddingAddition> addRawEmbedding(const std::vector<RawEmbedding>& list, const UUID& segmentId,
                                                    std::span<const float> embedding, Date timestamp,
                                                    std::size_t maxCapacity);
RawEmbeddingRemoval removeRawEmbedding(const std::vector<RawEmbedding>& list, const UUID& segmentId);
std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(std::span<const float> currentMainEmbedding,
                                                            const std::vector<RawEmbedding>& currentRawEmbeddings,
                                                            float currentDuration, float segmentDuration,
                                                            std::span<const float> segmentEmbedding,
                                                            const UUID& segmentId, float alpha,
                                                            float minSegmentDuration);
SpeakerMerge mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                           const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                           std::size_t maxCapacity);
// The normalised mean of the vectors as long as the first; none when empty.
std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings);

}  // namespace zuruduve::SpeakerUtilities
