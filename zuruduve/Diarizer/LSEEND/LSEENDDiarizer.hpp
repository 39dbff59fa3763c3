#pragma once
// The streaming LS-EEND diarizer: audio goes through the feature provider
// and the model step by step, and every output frame after the stream's
// warm-up (the model's convolution delay) goes into the timeline as a
// finalized prediction at once. Serves live streams, whole buffers and files
// in one call, and enrolment: a sample of one voice is run through the
// model and the slot that speaks most in it receives the name.
//
// The diarizer has no lock of its own: one caller at a time. Its parts lock
// themselves (the provider for queue and feature work, the model for each
// step, the timeline for reads and updates), and no caller code runs under
// any of those locks.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/ml/MLComputeUnits.hpp"
#include "zuruduve/Diarizer/DiarizerTimeline/Diarizer.hpp"
#include "zuruduve/Diarizer/DiarizerTimeline/DiarizerTimelineConfig.hpp"
#include "zuruduve/Diarizer/LSEEND/LSEENDFeatureProvider.hpp"
#include "zuruduve/Diarizer/LSEEND/LSEENDModel.hpp"
#include "zuruduve/ModelNames.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/Download/DownloadProgress.hpp"

namespace zuruduve {

class LSEENDDiarizer final : public Diarizer {
public:
    // No model. Without a configuration: 1 slot, 0.1 s frames, the default thresholds.
    explicit LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    // Attaches the model; a provider that cannot be built fails the constructor.
    explicit LSEENDDiarizer(std::shared_ptr<LSEENDModel> model,
                            std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    // The hub's model of `variant` at `stepSize` in the default cache, on the CPU.
    LSEENDDiarizer(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                   std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    LSEENDDiarizer(const LSEENDDiarizer&) = delete;
    LSEENDDiarizer& operator=(const LSEENDDiarizer&) = delete;

    // Attaches a model: a new provider and a new timeline of the model's
    // slots and frame duration; on failure nothing changes.
    void initialize(std::shared_ptr<LSEENDModel> model);
    void initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                    const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
                    ml::MLComputeUnits computeUnits = ml::MLComputeUnits::cpuOnly,
                    DownloadProgressHandler progressHandler = nullptr);

    bool isAvailable() const override { return isAvailable_; }
    std::int64_t numFramesProcessed() const override { return timeline_->numFinalizedFrames(); }
    std::optional<std::int64_t> targetSampleRate() const override { return targetSampleRate_; }
    std::optional<double> modelFrameHz() const override { return modelFrameHz_; }
    std::optional<std::int64_t> numSpeakers() const override { return numSpeakers_; }
    std::shared_ptr<DiarizerTimeline> timeline() const override { return timeline_; }
    void setTimeline(std::shared_ptr<DiarizerTimeline> timeline);

    const std::shared_ptr<LSEENDModel>& model() const noexcept { return model_; }
    LSEENDFeatureProvider* session() const noexcept { return session_.get(); }
    std::int64_t framesFedToModel() const noexcept { return framesFedToModel_; }
    bool finalized() const noexcept { return finalized_; }
    const DiarizerTimelineConfig& timelineConfig() const noexcept { return timelineConfig_; }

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
    void reset() override;
    void cleanup() override;
    std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> samples,
                                                   std::optional<double> sourceSampleRate,
                                                   std::optional<std::string> name,
                                                   bool overwritingAssignedSpeakerName) override;
    std::optional<DiarizerTimelineUpdate> finalizeSession() override;

private:
    void attach(std::shared_ptr<LSEENDModel> model);
    void requireModel() const;
    // Every ready step through the model, gathered into one timeline update.
    // In recording mode the stream's first convDelay output frames are dropped.
    std::optional<DiarizerTimelineUpdate> flush(bool recordFrames, const ProgressCallback& progressCallback);
    // Resets for a whole-recording run.
    void beginCompleteRun(std::optional<bool> keepingEnrolledSpeakers);
    std::shared_ptr<DiarizerTimeline> finishCompleteRun(bool finalizeOnCompletion,
                                                        const ProgressCallback& progressCallback);

    std::shared_ptr<LSEENDModel> model_;
    std::unique_ptr<LSEENDFeatureProvider> session_;
    std::shared_ptr<DiarizerTimeline> timeline_;
    bool isAvailable_ = false;
    std::optional<std::int64_t> targetSampleRate_;
    std::optional<double> modelFrameHz_;
    std::optional<std::int64_t> numSpeakers_;
    std::int64_t framesFedToModel_ = 0;
    DiarizerTimelineConfig timelineConfig_;
    bool finalized_ = false;
    AppLogger logger_{"LSEENDDiarizer"};
};

}  // namespace zuruduve
