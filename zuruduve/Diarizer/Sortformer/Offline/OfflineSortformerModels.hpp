#pragma once
// The whole-file Sortformer model with its two preallocated inputs: one
// window of log-mel frames ("mel", feature-major) and its valid length
// ("mel_length") in, per-frame slot activity ("speaker_preds") out.
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/ml/MLComputeUnits.hpp"
#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLMultiArray.hpp"
#include "zuruduve/Diarizer/Sortformer/Offline/OfflineSortformerConfig.hpp"
#include "zuruduve/Shared/ANEMemoryOptimizer.hpp"
#include "zuruduve/Shared/Download/DownloadProgress.hpp"

namespace zuruduve {

class OfflineSortformerModels {
public:
    // Allocates the input arrays.
    OfflineSortformerModels(const OfflineSortformerConfig& config, ml::MLModel main, double compilationDuration);

    // A path not ending in ".mlmodelc" is compiled first.
    static OfflineSortformerModels load(const OfflineSortformerConfig& config, const std::filesystem::path& modelPath,
                                        ml::MLComputeUnits computeUnits = ml::MLComputeUnits::all);
    // Downloads the configuration's bundle when missing and loads it, with
    // the hub's one purge-and-re-download recovery.
    static OfflineSortformerModels loadFromHuggingFace(
        const OfflineSortformerConfig& config, const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
        ml::MLComputeUnits computeUnits = ml::MLComputeUnits::all, DownloadProgressHandler progressHandler = nullptr);

    const ml::MLModel& mainModel() const noexcept { return mainModel_; }
    double compilationDuration() const noexcept { return compilationDuration_; }
    const OfflineSortformerConfig& config() const noexcept { return config_; }

    // One window: `melTimeMajor` holds melFeatures values per frame, the
    // first `validMelFrames` of them real. Returns windowOutputFrames x
    // numSpeakers values, frame-major. Calls on one value (or its copies)
    // share the input arrays and must not overlap.
    std::vector<float> runOffline(std::span<const float> melTimeMajor, std::int64_t validMelFrames) const;

private:
    ml::MLModel mainModel_;
    double compilationDuration_ = 0;
    OfflineSortformerConfig config_;
    std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
    ml::MLMultiArray melArray_;
    ml::MLMultiArray melLengthArray_;
};

}  // namespace zuruduve
