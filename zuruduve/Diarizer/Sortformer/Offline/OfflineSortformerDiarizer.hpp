#pragma once
// Diarizes a whole recording with the offline Sortformer model: overlapping
// windows of log-mel frames, each window's slots aligned with the result so
// far, overlaps averaged, and one finalized timeline returned per call.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "platform/ml/MLComputeUnits.hpp"
#include "zuruduve/Diarizer/DiarizerTimeline/DiarizerTimeline.hpp"
#include "zuruduve/Diarizer/DiarizerTimeline/DiarizerTimelineConfig.hpp"
#include "zuruduve/Diarizer/Sortformer/Offline/OfflineSortformerConfig.hpp"
#include "zuruduve/Diarizer/Sortformer/Offline/OfflineSortformerModels.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/AudioMelSpectrogram.hpp"

namespace zuruduve {

class OfflineSortformerDiarizer {
public:
    // Runs one window: (first mel frame, real mel frames) -> predictions.
    using WindowRunner = std::function<std::vector<float>(std::int64_t firstMelFrame, std::int64_t melFrames)>;

    // Absent timeline configuration: the defaults for 4 slots of 0.08 s.
    explicit OfflineSortformerDiarizer(OfflineSortformerConfig config = OfflineSortformerConfig::offlineV2_1(),
                                       std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
    OfflineSortformerDiarizer(const OfflineSortformerDiarizer&) = delete;
    OfflineSortformerDiarizer& operator=(const OfflineSortformerDiarizer&) = delete;

    const OfflineSortformerConfig& config() const noexcept { return config_; }
    bool isAvailable() const;

    void initialize(const std::filesystem::path& modelPath, ml::MLComputeUnits computeUnits = ml::MLComputeUnits::all);
    void initializeFromHuggingFace(ml::MLComputeUnits computeUnits = ml::MLComputeUnits::all,
                                   DownloadProgressHandler progressHandler = nullptr);
    void initialize(OfflineSortformerModels models);

    // Absent rate: the model's rate.
    std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                      std::optional<double> sourceSampleRate = std::nullopt);
    std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFileURL);

    struct Merged {
        std::vector<float> predictions;  // totalFrames x numSpeakers, frame-major
        std::int64_t totalFrames = 0;
        std::int64_t windows = 0;
    };
    // The window layout and merge over `melFrames` mel frames; a window
    // returning fewer values than its valid frames need fails with
    // inferenceFailed("Missing speaker_preds").
    static Merged mergeWindows(const OfflineSortformerConfig& config, std::int64_t melFrames,
                               const WindowRunner& runWindow);

private:
    std::vector<float> normalizeSamples(std::span<const float> samples, std::optional<double> sourceSampleRate) const;

    AppLogger logger_{"OfflineSortformerDiarizer"};
    const OfflineSortformerConfig config_;
    const DiarizerTimelineConfig timelineConfig_;
    AudioMelSpectrogram melSpectrogram_;
    mutable std::mutex lock_;
    std::optional<OfflineSortformerModels> models_;
};

}  // namespace zuruduve
