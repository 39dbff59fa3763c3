#pragma once
// The streaming Sortformer diarizer. Audio of any length and rate becomes
// log-mel frames as soon as their window is complete; the frames are cut
// into chunks with left and right context, each run through the model with
// the speaker cache and FIFO, and the predictions go into the timeline.
//
// One lock serialises every operation and stays held across model calls (it
// guards the model's shared input arrays); the timeline's lock is taken only
// inside it, and no caller code runs under it. Readers of timeline() may use
// it while the diarizer writes.
//
// finalizeSession() flushes the tail with centre-framing padding; frames
// that never get a complete right context (less than one chunk core at the
// very end) receive no prediction.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/ml/MLComputeUnits.hpp"
#include "zuruduve/Diarizer/DiarizerTimeline/Diarizer.hpp"
#include "zuruduve/Diarizer/DiarizerTimeline/DiarizerTimelineConfig.hpp"
#include "zuruduve/Diarizer/Sortformer/SortformerConfig.hpp"
#include "zuruduve/Diarizer/Sortformer/SortformerModels.hpp"
#include "zuruduve/Diarizer/Sortformer/SortformerStateUpdater.hpp"
#include "zuruduve/Diarizer/Sortformer/SortformerStreamingState.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/AudioMelSpectrogram.hpp"

namespace zuruduve {

class SortformerDiarizer final : public Diarizer {
public:
    // The timeline takes `timelineConfig` with the Sortformer slot count.
    explicit SortformerDiarizer(SortformerConfig config = SortformerConfig::defaultConfig(),
                                DiarizerTimelineConfig timelineConfig = DiarizerTimelineConfig::sortformerDefault());
    SortformerDiarizer(const SortformerDiarizer&) = delete;
    SortformerDiarizer& operator=(const SortformerDiarizer&) = delete;

    // Loads a model on disk (outside the lock) and installs it.
    void initialize(const std::filesystem::path& mainModelPath,
                    std::optional<ml::MLComputeUnits> computeUnits = std::nullopt);
    void initialize(SortformerModels models);

    const SortformerConfig& config() const noexcept { return config_; }
    SortformerStreamingState state() const;
    // Mel frames computed since the mel stream was last reset.
    std::int64_t melFramesEmitted() const;

    bool isAvailable() const override;
    std::int64_t numFramesProcessed() const override;
    std::optional<std::int64_t> targetSampleRate() const override { return config_.sampleRate; }
    std::optional<double> modelFrameHz() const override { return 1.0 / config_.frameDurationSeconds(); }
    std::optional<std::int64_t> numSpeakers() const override { return config_.numSpeakers; }
    std::shared_ptr<DiarizerTimeline> timeline() const override;

    // Samples already at the model's rate.
    void addAudio(std::span<const float> samples);
    // Absent rate: the model's rate.
    void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate) override;
    std::optional<DiarizerTimelineUpdate> process() override;
    std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                  std::optional<double> sourceSampleRate) override;
    std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      ProgressCallback progressCallback) override;
    std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFileURL,
                                                      std::optional<bool> keepingEnrolledSpeakers,
                                                      bool finalizeOnCompletion,
                                                      ProgressCallback progressCallback) override;
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> samples,
                                                   std::optional<double> sourceSampleRate,
                                                   std::optional<std::string> name,
                                                   bool overwritingAssignedSpeakerName) override;
    std::optional<DiarizerTimelineUpdate> finalizeSession() override;
    void reset() override;
    void cleanup() override;

private:
    // Predictions of the chunks run so far in one pass.
    struct ChunkBatch {
        std::vector<float> finalized;
        std::int64_t finalizedFrames = 0;
        std::vector<float> tentative;
        std::int64_t chunks = 0;
    };
    struct ChunkFeatures {
        std::vector<float> mel;
        int melLength = 0;
    };

    std::vector<float> normalizeSamples(std::span<const float> samples, std::optional<double> sourceSampleRate) const;
    // The samples themselves at the model's rate, else resampled into `storage`.
    std::span<const float> normalizedView(std::span<const float> samples, std::optional<double> sourceSampleRate,
                                          std::vector<float>& storage) const;
    void validateConfigMatch(const SortformerModels& models) const;
    void installLocked(SortformerModels models);
    void resetMelStreamLocked();
    void resetBuffersLocked(bool keepingSpeakers);
    // False when the session is closed and the samples were dropped.
    bool intakeLocked(std::span<const float> samples);
    // Drops the consumed features when `values` more would not fit.
    void makeFeatureRoomLocked(std::size_t values);
    void emitMelFramesLocked(std::int64_t count);
    void padAndEmitRemainingMelLocked();
    std::optional<ChunkFeatures> getNextChunkFeaturesLocked();
    // One chunk through the model and the state updater.
    StreamingUpdateResult runChunkLocked(std::span<const float> mel, int melLength, int leftContext,
                                         int rightContext);
    // Every ready chunk into `batch`; on a failure the chunks completed
    // before it stay in `batch`.
    void runReadyChunksLocked(ChunkBatch& batch);
    // The same; on a failure the completed chunks go to the timeline before the error passes on.
    ChunkBatch runReadyChunksDeliveringLocked();
    std::optional<DiarizerTimelineUpdate> processLocked(bool updateTimeline);
    DiarizerTimelineUpdate deliverLocked(ChunkBatch&& batch);
    std::shared_ptr<DiarizerSpeaker> enrollSpeakerLocked(std::vector<float> samples,
                                                         const std::optional<std::string>& name,
                                                         bool overwritingAssignedSpeakerName);
    std::shared_ptr<DiarizerTimeline> processCompleteSamples(std::vector<float> samples,
                                                             std::optional<bool> keepingEnrolledSpeakers,
                                                             bool finalizeOnCompletion,
                                                             const ProgressCallback& progressCallback);

    mutable std::mutex lock_;
    std::shared_ptr<DiarizerTimeline> timeline_;
    SortformerStreamingState state_;
    std::int64_t numFramesProcessed_ = 0;
    std::int64_t realSamplesReceived_ = 0;
    bool finalized_ = false;
    const SortformerConfig config_;
    AppLogger logger_{"SortformerDiarizerPipeline"};
    SortformerStateUpdater stateUpdater_;
    std::optional<SortformerModels> models_;
    AudioMelSpectrogram melSpectrogram_;
    std::vector<float> audioBuffer_;
    float lastAudioSample_ = 0.0f;
    std::int64_t melFramesEmitted_ = 0;
    bool melInputExhausted_ = false;
    bool warnedDroppedAudio_ = false;
    std::vector<float> featureBuffer_;
    std::int64_t featureHead_ = 0;  // floats of featureBuffer_ already consumed
    std::int64_t startFeat_ = 0;
    std::int64_t diarizerChunkIndex_ = 0;
};

}  // namespace zuruduve
