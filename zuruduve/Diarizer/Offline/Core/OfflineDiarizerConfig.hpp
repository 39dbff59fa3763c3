/*
 * Holds the diarizer's settings as plain nested structs whose member initialisers are the standard
 * preset, so the preset factories only return a default-constructed value. Fields can be changed
 * directly or through the flat accessors, which refer to the same storage. Nothing is checked on
 * assignment: validate() has to run after the last change, and the diarizer calls it before
 * preparing audio. The speaker-count methods leave the original untouched and return an altered
 * copy.
 */
#pragma once
// Settings of the whole-recording diarizer, grouped by pipeline stage.
#include <cstdint>
#include <optional>
#include <string>

namespace zuruduve {

// Copyable as a value, which lets the diarizer hand its workers their own snapshot.
struct OfflineDiarizerConfig {
    struct Segmentation {
        double windowDurationSeconds = 10.0;
        std::int64_t sampleRate = 16000;
        double minDurationOn = 0.0;
        double minDurationOff = 0.0;
        // Hop as a fraction of the window, within (0, 1]; 0.2 of a 10 s window moves 2 s at a
        // time, so neighbouring windows overlap by 8 s.
        double stepRatio = 0.2;
        float speechOnsetThreshold = 0.5f;
        // Must not exceed the onset threshold, so lowering the onset alone can make the
        // configuration invalid.
        float speechOffsetThreshold = 0.5f;
        static Segmentation community() { return {}; }
    };

    // Reuse of a slot's last embedding when its new mask is similar enough.
    struct EmbeddingSkipStrategy {
        // Tells whether the threshold below has a meaning; with none it stays at 0.
        enum class Kind { maskSimilarity, none };
        Kind kind = Kind::none;
        float threshold = 0;  // maskSimilarity only
        static EmbeddingSkipStrategy maskSimilarity(float threshold) { return {Kind::maskSimilarity, threshold}; }
        static EmbeddingSkipStrategy none() { return {}; }
    };

    // Settings for turning speech masks into embeddings.
    struct Embedding {
        // The preset is also the largest size that validate() accepts.
        std::int64_t batchSize = 32;
        bool excludeOverlap = true;
        double minSegmentDurationSeconds = 1.0;
        EmbeddingSkipStrategy skipStrategy{};
        static Embedding community() { return {}; }
    };

    // Settings for grouping the embeddings into speakers.
    struct Clustering {
        // Passed to the agglomerative step as its cut-off; validate() accepts values above 0 and
        // up to 2.
        double threshold = 0.6;
        double warmStartFa = 0.07;
        double warmStartFb = 0.8;
        // The three counts are optional, and with none set no speaker constraint is applied.
        // Setting them through withSpeakers keeps an exact count and a range from being present
        // together.
        std::optional<std::int64_t> minSpeakers;
        std::optional<std::int64_t> maxSpeakers;
        std::optional<std::int64_t> numSpeakers;
        // A request, not a guarantee: the diarizer uses it only with at least two centroids and
        // when the speaker count was not adjusted afterwards.
        bool constrainedAssignment = true;
        static Clustering community() { return {}; }
    };

    // Stopping rules for the refinement: an iteration cap of at least 1 and a tolerance that must
    // be above 0.
    struct VBx {
        std::int64_t maxIterations = 20;
        double convergenceTolerance = 0.0001;
        static VBx community() { return {}; }
    };

    struct PostProcessing {
        double minGapDurationSeconds = 0.1;
        bool exclusiveSegments = true;
        static PostProcessing community() { return {}; }
    };

    // Optional second look at spans where a speaker was counted but none received a vote. It is
    // off by default, and its duration is validated even then.
    struct ZeroVoteReembed {
        bool enabled = false;
        double minDurationSeconds = 0.4;
        static ZeroVoteReembed disabled() { return {}; }
    };

    struct Export {
        // Absent means that no embeddings are written.
        std::optional<std::string> embeddingsPath;
        static Export none() { return {}; }
    };

    Segmentation segmentation{};
    Embedding embedding{};
    Clustering clustering{};
    VBx vbx{};
    PostProcessing postProcessing{};
    ZeroVoteReembed zeroVoteReembed{};
    // The trailing underscore is needed because export is a reserved word in C++.
    Export export_{};
    // When set, the result also carries the chunk embeddings with their assignments; otherwise
    // that field is left unfilled.
    bool exposeChunkEmbeddings = false;

    // The standard preset (`default` is a keyword here).
    static OfflineDiarizerConfig defaultConfig() { return {}; }

    // The flat form: every field it does not take keeps its preset.
    static OfflineDiarizerConfig flat(double clusteringThreshold, double Fa, double Fb, double windowDuration,
                                      std::int64_t sampleRate, double segmentationStepRatio,
                                      std::int64_t embeddingBatchSize, bool embeddingExcludeOverlap,
                                      EmbeddingSkipStrategy embeddingSkipStrategy, double minSegmentDuration,
                                      double minGapDuration, bool exclusiveSegments, float speechOnsetThreshold,
                                      float speechOffsetThreshold, double segmentationMinDurationOn,
                                      double segmentationMinDurationOff, std::int64_t maxVBxIterations,
                                      double convergenceTolerance, std::optional<std::string> embeddingExportPath);

    // Window and hop in samples, truncated toward zero (the hop at least 1).
    // A non-finite product or one outside 64 bits throws invalidConfiguration.
    std::int64_t samplesPerWindow() const;
    std::int64_t samplesPerStep() const;

    // Passing no value for either bound removes all speaker constraints, because the exact count
    // is cleared too.
    OfflineDiarizerConfig withSpeakers(std::optional<std::int64_t> min, std::optional<std::int64_t> max) const;
    OfflineDiarizerConfig withSpeakers(std::int64_t exactly) const;

    // Throws the first failing check as an OfflineDiarizationError.
    void validate() const;

    // Flat accessors onto the nested fields.
    double& clusteringThreshold() { return clustering.threshold; }
    // In each pair the non-const form returns a reference into the nested struct, so writing
    // through it changes what validate() and the sample counts read. The const form only reads.
    double clusteringThreshold() const { return clustering.threshold; }
    double& Fa() { return clustering.warmStartFa; }
    double Fa() const { return clustering.warmStartFa; }
    double& Fb() { return clustering.warmStartFb; }
    double Fb() const { return clustering.warmStartFb; }
    double& windowDuration() { return segmentation.windowDurationSeconds; }
    double windowDuration() const { return segmentation.windowDurationSeconds; }
    std::int64_t& sampleRate() { return segmentation.sampleRate; }
    std::int64_t sampleRate() const { return segmentation.sampleRate; }
    double& segmentationStepRatio() { return segmentation.stepRatio; }
    double segmentationStepRatio() const { return segmentation.stepRatio; }
    std::int64_t& embeddingBatchSize() { return embedding.batchSize; }
    std::int64_t embeddingBatchSize() const { return embedding.batchSize; }
    bool& embeddingExcludeOverlap() { return embedding.excludeOverlap; }
    bool embeddingExcludeOverlap() const { return embedding.excludeOverlap; }
    EmbeddingSkipStrategy& embeddingSkipStrategy() { return embedding.skipStrategy; }
    const EmbeddingSkipStrategy& embeddingSkipStrategy() const { return embedding.skipStrategy; }
    double& minSegmentDuration() { return embedding.minSegmentDurationSeconds; }
    double minSegmentDuration() const { return embedding.minSegmentDurationSeconds; }
    double& minGapDuration() { return postProcessing.minGapDurationSeconds; }
    double minGapDuration() const { return postProcessing.minGapDurationSeconds; }
    bool& exclusiveSegments() { return postProcessing.exclusiveSegments; }
    bool exclusiveSegments() const { return postProcessing.exclusiveSegments; }
    float& speechOnsetThreshold() { return segmentation.speechOnsetThreshold; }
    float speechOnsetThreshold() const { return segmentation.speechOnsetThreshold; }
    float& speechOffsetThreshold() { return segmentation.speechOffsetThreshold; }
    float speechOffsetThreshold() const { return segmentation.speechOffsetThreshold; }
    double& segmentationMinDurationOn() { return segmentation.minDurationOn; }
    double segmentationMinDurationOn() const { return segmentation.minDurationOn; }
    double& segmentationMinDurationOff() { return segmentation.minDurationOff; }
    double segmentationMinDurationOff() const { return segmentation.minDurationOff; }
    std::int64_t& maxVBxIterations() { return vbx.maxIterations; }
    std::int64_t maxVBxIterations() const { return vbx.maxIterations; }
    double& convergenceTolerance() { return vbx.convergenceTolerance; }
    double convergenceTolerance() const { return vbx.convergenceTolerance; }
    // Assign nullopt through this reference to turn the export off again.
    std::optional<std::string>& embeddingExportPath() { return export_.embeddingsPath; }
    const std::optional<std::string>& embeddingExportPath() const { return export_.embeddingsPath; }
};

}  // namespace zuruduve
