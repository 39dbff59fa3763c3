#pragma once
// The chunked speaker diarizer: a 16 kHz mono recording cut into chunks of
// at most 10 s, each segmented into three local speakers, each local speaker
// embedded and given a lasting id by the speaker database, which lives as
// long as the diarizer, so ids stay stable across runs. Synchronous; one
// instance serves one thread at a time.
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "zuruduve/Diarizer/Clustering/Speaker.hpp"
#include "zuruduve/Diarizer/Clustering/SpeakerManager.hpp"
#include "zuruduve/Diarizer/Core/AudioValidationResult.hpp"
#include "zuruduve/Diarizer/Core/DiarizationResult.hpp"
#include "zuruduve/Diarizer/Core/DiarizerConfig.hpp"
#include "zuruduve/Diarizer/Core/DiarizerModels.hpp"
#include "zuruduve/Diarizer/Extraction/EmbeddingExtractor.hpp"
#include "zuruduve/Diarizer/Segmentation/SegmentationProcessor.hpp"
#include "zuruduve/Shared/AppLogger.hpp"

namespace zuruduve {

class DiarizerManager {
public:
    static constexpr double frameStep = 0.016875;       // s between segmentation frames
    static constexpr double frameDuration = 0.0619375;  // s, informational
    static constexpr std::int64_t requiredSampleRate = 16000;
    static constexpr std::int64_t modelChunkSamples = 160000;

    struct SlidingWindow {
        double start = 0;
        double duration = frameDuration;
        double step = frameStep;
    };
    struct ChunkTimings {
        double segmentation = 0;
        double embeddingExtraction = 0;
        double speakerClustering = 0;
    };
    struct ChunkResult {
        std::vector<TimedSpeakerSegment> segments;
        ChunkTimings timings;
    };
    using ProgressHandler = std::function<void(double)>;

    explicit DiarizerManager(DiarizerConfig config = DiarizerConfig::defaultConfig());

    void initialize(DiarizerModels models);
    bool isAvailable() const noexcept { return models_.has_value(); }
    std::optional<ml::MLModel> segmentationModel() const;
    const SegmentationProcessor& segmentationProcessor() const noexcept { return segmentationProcessor_; }
    const std::shared_ptr<EmbeddingExtractor>& embeddingExtractor() const noexcept { return embeddingExtractor_; }
    void setEmbeddingExtractor(std::shared_ptr<EmbeddingExtractor> extractor) { embeddingExtractor_ = std::move(extractor); }
    SpeakerManager& speakerManager() noexcept { return speakerManager_; }
    const SpeakerManager& speakerManager() const noexcept { return speakerManager_; }
    void setSpeakerManager(SpeakerManager manager) { speakerManager_ = std::move(manager); }
    const DiarizerConfig& config() const noexcept { return config_; }

    void initializeKnownSpeakers(const std::vector<Speaker>& speakers);
    AudioValidationResult validateAudio(std::span<const float> samples) const;
    bool validateEmbedding(std::span<const float> embedding) const;

    // The whole clip with one all-ones mask of the segmentation's declared
    // frame count; the speaker database is not touched.
    std::vector<float> extractSpeakerEmbedding(std::span<const float> samples);

    // Refuses (DiarizerError::processingFailed) a sample rate other than
    // 16000 and chunks longer than 10 s, which the models would leave partly
    // unanalysed, and chunk sizes that give no usable step.
    DiarizationResult performCompleteDiarization(std::span<const float> samples,
                                                 std::int64_t sampleRate = requiredSampleRate, double atTime = 0,
                                                 const ProgressHandler& progressHandler = nullptr);

    void cleanup();

    // The chunk step after segmentation, for a segmentation result given by
    // the caller: masks, embeddings of `chunkAudio` (at most 160000 samples),
    // speaker assignment and segments. Its segmentation time is zero.
    ChunkResult processSegmentedChunk(const SegmentationResult& binarizedSegments, std::span<const float> chunkAudio,
                                      double chunkOffset);

    std::vector<TimedSpeakerSegment> createTimedSegments(const SegmentationResult& binarizedSegments,
                                                         const SlidingWindow& slidingWindow,
                                                         const std::vector<std::vector<float>>& embeddings,
                                                         const std::vector<std::string>& speakerIds,
                                                         const std::vector<float>& speakerActivities) const;

    // Frames where two or more local speakers are active are left out of every mask.
    static std::vector<std::vector<float>> buildMasks(const SegmentationResult& binarizedSegments);
    static std::vector<float> calculateSpeakerActivities(const SegmentationResult& binarizedSegments);

private:
    ChunkResult processChunkWithSpeakerTracking(std::span<const float> chunk, double chunkOffset,
                                                const DiarizerModels& models, std::int64_t chunkSize,
                                                std::vector<float>& chunkBuffer);
    ChunkResult trackSpeakers(const SegmentationResult& binarizedSegments, std::span<const float> chunkAudio,
                              double chunkOffset);

    AppLogger logger_;
    DiarizerConfig config_;
    std::optional<DiarizerModels> models_;
    SegmentationProcessor segmentationProcessor_;
    std::shared_ptr<EmbeddingExtractor> embeddingExtractor_;
    SpeakerManager speakerManager_;
};

}  // namespace zuruduve
