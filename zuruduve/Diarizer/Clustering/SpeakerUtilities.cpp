/*
 * Measures how alike two speaker embeddings are, and builds on that to pick, create, refine and
 * merge speaker records. New embeddings pass validateEmbedding before they are normalised and then
 * stored or blended, so the record functions work with unit vectors. Those functions leave their
 * inputs untouched and hand back new values, which the caller has to store itself. Apart from the
 * shared logger, nothing is kept between calls.
 */
#include "zuruduve/Diarizer/Clustering/SpeakerUtilities.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "platform/system/NumberFormat.hpp"
#include "zuruduve/Diarizer/Clustering/EmbeddingMath.hpp"
#include "zuruduve/Shared/AppLogger.hpp"

namespace zuruduve::SpeakerUtilities {

using platform::system::formatFloat;

namespace {

// Constructed on the first call; C++ guarantees a single construction even when several threads
// arrive together.
const AppLogger& logger() {
    static const AppLogger instance("SpeakerUtilities");
    return instance;
}

constexpr float infinity = std::numeric_limits<float>::infinity();

// Dot product and both squared norms in one pass over eight running sums
// held in two four-lane vectors, so the loop runs on SIMD registers at any
// optimisation level; the database compares thousands of records per call.
struct Products {
    float dot, aa, bb;
};
typedef float Lanes __attribute__((vector_size(16)));
// The copy lets p have plain float alignment. Dereferencing it as a Lanes pointer would require a
// 16-byte boundary, which a span does not promise.
inline Lanes load(const float* p) {
    Lanes v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline float total(Lanes v) { return (v[0] + v[1]) + (v[2] + v[3]); }
Products products(const float* a, const float* b, std::size_t n) {
    Lanes dot0{}, dot1{}, aa0{}, aa1{}, bb0{}, bb1{};
    std::size_t i = 0;
    // Each round takes eight values, and the scalar loop below takes the rest: 256 values need 32
    // rounds and leave nothing, while 10 values need one round and leave two.
    for (; i + 8 <= n; i += 8) {
        Lanes x0 = load(a + i), x1 = load(a + i + 4), y0 = load(b + i), y1 = load(b + i + 4);
        dot0 += x0 * y0;
        dot1 += x1 * y1;
        aa0 += x0 * x0;
        aa1 += x1 * x1;
        bb0 += y0 * y0;
        bb1 += y1 * y1;
    }
    Products p{total(dot0 + dot1), total(aa0 + aa1), total(bb0 + bb1)};
    for (; i < n; ++i) {
        p.dot += a[i] * b[i];
        p.aa += a[i] * a[i];
        p.bb += b[i] * b[i];
    }
    return p;
}

float squaredNorm(std::span<const float> v) { return platform::accel::sumOfSquares(v.data(), v.size()); }

}  // namespace

SpeakerCreationParams::SpeakerCreationParams(std::string id, std::optional<std::string> name, float duration,
                                             std::vector<float> embedding, Date createdAt, Date updatedAt)
    : id(std::move(id)), duration(duration), embedding(std::move(embedding)), createdAt(createdAt),
      updatedAt(updatedAt) {
    this->name = name ? std::move(*name) : "Speaker " + this->id;
}

float cosineDistance(std::span<const float> a, std::span<const float> b) {
    // The lengths must be compared before products runs, because it reads b up to the length of a.
    if (a.empty() || a.size() != b.size()) {
        logger().error("Invalid embeddings: a.count=" + std::to_string(a.size()) +
                       ", b.count=" + std::to_string(b.size()));
        return infinity;
    }
    Products p = products(a.data(), b.data(), a.size());
    // The negated tests also turn away NaN norms, and they keep a zero norm out of the division
    // below. Infinity then compares as farther than any finite threshold.
    if (!(p.aa > 0) || !(p.bb > 0)) {
        logger().warning("Zero magnitude embedding detected");
        return infinity;
    }
    // For vectors that are already close to unit length, the dot product is the cosine to within
    // the tolerance, which saves two square roots and a division.
    float s = (std::fabs(p.aa - 1.0f) <= 0.001f && std::fabs(p.bb - 1.0f) <= 0.001f)
                  ? p.dot
                  : p.dot / (std::sqrt(p.aa) * std::sqrt(p.bb));
    // Rounding can carry the similarity slightly past either end, so both are clamped: -1.0001
    // gives 2, 1.0001 gives 0, and 0.8 gives 0.2.
    if (s <= -1.0f) return 2.0f;
    // A NaN similarity stays NaN.
    return 1.0f - (s > 1.0f ? 1.0f : s);
}

bool validateEmbedding(std::span<const float> embedding, float minMagnitude) {
    if (embedding.empty()) {
        logger().error("Empty embedding");
        return false;
    }
    float m = std::sqrt(squaredNorm(embedding));
    // A NaN magnitude fails this test and is logged here as low. An infinite one passes it and is
    // caught by the element loop below.
    if (!(m > minMagnitude)) {
        logger().warning("Low magnitude embedding: " + formatFloat(m));
        return false;
    }
    for (float v : embedding) {
        if (!std::isfinite(v)) {
            logger().error("Embedding contains NaN or Inf");
            return false;
        }
    }
    return true;
}

// The tests run from most to least certain. Under 0.2 the match is accepted whatever the duration,
// though updating still needs minSpeakerDuration. With the macOS preset, distance 0.5 and 5 s
// assigns without updating, because 0.5 exceeds 0.45; distance 0.3 and 2 s also only assigns,
// because 2 s is under 4 s; distance 0.3 and 0.5 s is refused as too short.
AssignmentDecision shouldAssignSpeaker(float distance, float duration, const AssignmentConfig& config) {
    float confidence = 1.0f - distance;
    bool longEnough = duration >= config.minSpeakerDuration;
    if (distance < 0.2f) return {true, longEnough, confidence, "Very high confidence match"};
    if (distance < config.maxDistanceForAssignment && duration >= config.minSegmentDuration)
        return {true, longEnough && distance <= config.maxDistanceForUpdate, confidence,
                "Sufficient confidence and duration"};
    if (distance >= config.maxDistanceForAssignment) return {false, false, confidence, "Distance too far"};
    return {false, false, confidence, "Duration too short"};
}

ClosestSpeaker findClosestSpeaker(std::span<const float> embedding, const std::vector<Speaker>& candidates) {
    const Speaker* best = nullptr;
    float bestDistance = infinity;
    for (const auto& c : candidates) {
        float d = cosineDistance(embedding, c.currentEmbedding);
        // The strict comparison keeps the earlier candidate on a tie. Infinite and NaN distances
        // never pass it, so best stays null when no candidate is comparable.
        if (d < bestDistance) {
            bestDistance = d;
            best = &c;
        }
    }
    if (!best) return {std::nullopt, infinity};
    return {*best, bestDistance};
}

SpeakerCreationResult validateSpeakerCreation(const std::string& id, const std::optional<std::string>& name,
                                              float duration, std::span<const float> embedding,
                                              const AssignmentConfig& config) {
    if (duration < config.minSpeakerDuration)
        return SpeakerCreationResult::failure("Duration " + formatFloat(duration) + " < minimum " +
                                              formatFloat(config.minSpeakerDuration));
    if (!validateEmbedding(embedding, 0.1f))
        return SpeakerCreationResult::failure("Invalid embedding: failed quality checks");
    // One clock reading serves both timestamps, so a new speaker starts with createdAt equal to
    // updatedAt.
    Date now = std::chrono::system_clock::now();
    return SpeakerCreationResult::success(
        SpeakerCreationParams(id, name, duration, VDSPOperations::l2Normalize(embedding), now, now));
}

std::optional<Speaker> createSpeaker(const std::string& id, const std::optional<std::string>& name, float duration,
                                     std::span<const float> embedding, const AssignmentConfig& config) {
    SpeakerCreationResult result = validateSpeakerCreation(id, name, duration, embedding, config);
    if (!result.isSuccess()) {
        logger().error("Failed to create speaker: " + result.failureReason);
        return std::nullopt;
    }
    // A reference into result, so the embedding can be moved into the Speaker rather than copied;
    // result is not used afterwards.
    SpeakerCreationParams& p = *result.params;
    return Speaker(p.id, p.name, std::move(p.embedding), p.duration, p.createdAt, p.updatedAt, false);
}

std::optional<std::vector<float>> updateEmbedding(std::span<const float> current, std::span<const float> newEmbedding,
                                                  float alpha) {
    if (current.empty() || current.size() != newEmbedding.size() || !validateEmbedding(newEmbedding, 0.1f)) {
        logger().error("Invalid embeddings for update");
        return std::nullopt;
    }
    // Both sides are scaled to unit length first, so alpha alone sets their weights, whatever
    // their magnitudes. With alpha 0.9, (1, 0) and (0, 1) blend to (0.9, 0.1), which the last step
    // rescales to about (0.994, 0.110).
    std::vector<float> c = VDSPOperations::l2Normalize(current);
    std::vector<float> n = VDSPOperations::l2Normalize(newEmbedding);
    for (std::size_t i = 0; i < c.size(); ++i) c[i] = alpha * c[i] + (1.0f - alpha) * n[i];
    VDSPOperations::l2Normalize(c.data(), c.data(), c.size());
    return c;
}

std::optional<RawEmbeddingAddition> addRawEmbedding(const std::vector<RawEmbedding>& list, const UUID& segmentId,
                                                    std::span<const float> embedding, Date timestamp,
                                                    std::size_t maxCapacity) {
    if (!validateEmbedding(embedding, 0.1f)) {
        logger().warning("Invalid embedding for segment " + segmentId.uuidString());
        return std::nullopt;
    }
    RawEmbedding entry(segmentId, VDSPOperations::l2Normalize(embedding), timestamp);
    std::size_t capacity = maxCapacity < 1 ? 1 : maxCapacity;
    RawEmbeddingAddition out{list, false};
    // The front entry makes room for the new one at the back, so the list stays in insertion
    // order. With capacity 3 and three entries, the first is dropped and the size remains 3.
    if (out.updated.size() >= capacity) out.updated.erase(out.updated.begin());
    out.updated.push_back(std::move(entry));
    out.shouldRecalculate = out.updated.size() >= 3;
    return out;
}

// Takes out the first entry with this segment id; any later duplicate stays. An unknown id returns
// the list unchanged with no removed entry. Recalculation is not requested once the list is empty,
// since nothing is left to average.
RawEmbeddingRemoval removeRawEmbedding(const std::vector<RawEmbedding>& list, const UUID& segmentId) {
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (list[i].segmentId() != segmentId) continue;
        RawEmbeddingRemoval out{list, list[i], false};
        out.updated.erase(out.updated.begin() + static_cast<std::ptrdiff_t>(i));
        out.shouldRecalculate = !out.updated.empty();
        return out;
    }
    return {list, std::nullopt, false};
}

std::optional<SpeakerUpdateResult> updateSpeakerWithSegment(std::span<const float> currentMainEmbedding,
                                                            const std::vector<RawEmbedding>& currentRawEmbeddings,
                                                            float currentDuration, float segmentDuration,
                                                            std::span<const float> segmentEmbedding,
                                                            const UUID& segmentId, float alpha,
                                                            float minSegmentDuration) {
    // A segment of exactly the minimum length is accepted. A shorter one returns none without
    // logging.
    if (segmentDuration < minSegmentDuration) return std::nullopt;
    if (!validateEmbedding(segmentEmbedding, 0.1f)) return std::nullopt;
    std::vector<float> n = VDSPOperations::l2Normalize(segmentEmbedding);
    auto added = addRawEmbedding(currentRawEmbeddings, segmentId, n, std::chrono::system_clock::now(),
                                 Speaker::maxRawEmbeddings);
    if (!added) return std::nullopt;
    // The main embedding inside the result can itself be none, when the current one is empty or
    // differs in length from the segment's. The raw list and duration are still returned then, so
    // callers must check that field separately.
    return SpeakerUpdateResult{updateEmbedding(currentMainEmbedding, n, alpha), std::move(added->updated),
                               currentDuration + segmentDuration, added->shouldRecalculate};
}

SpeakerMerge mergeSpeakers(const std::vector<RawEmbedding>& speaker1Raw, float speaker1Duration,
                           const std::vector<RawEmbedding>& speaker2Raw, float speaker2Duration,
                           std::size_t maxCapacity) {
    SpeakerMerge out;
    out.mergedRaw = embeddingmath::mergeRawEmbeddings(speaker1Raw, speaker2Raw, maxCapacity);
    out.mergedDuration = speaker1Duration + speaker2Duration;
    // The new main embedding comes from the merged raw entries alone; the speakers' previous main
    // embeddings play no part.
    out.newMainEmbedding = embeddingmath::normalizedMean(
        out.mergedRaw, [](const RawEmbedding& r) -> const std::vector<float>& { return r.embedding(); });
    return out;
}

std::optional<std::vector<float>> averageEmbeddings(const std::vector<std::vector<float>>& embeddings) {
    // The explicit reference return type stops the lambda from copying each vector.
    return embeddingmath::normalizedMean(embeddings,
                                         [](const std::vector<float>& v) -> const std::vector<float>& { return v; });
}

}  // namespace zuruduve::SpeakerUtilities
