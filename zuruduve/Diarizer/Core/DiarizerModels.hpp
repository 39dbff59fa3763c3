#pragma once
// The chunked diarizer's two models, "pyannote_segmentation.mlmodelc" and
// "wespeaker_v2.mlmodelc", from the speaker-diarization repository at its
// pinned revision. The download calls take a folder that stands for the
// repository folder: the models, and the recovery's deletion, always live in
// <parent of that folder>/speaker-diarization.
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLModelConfiguration.hpp"
#include "zuruduve/Shared/Download/DownloadProgress.hpp"

namespace zuruduve {

struct DiarizerModels {
    ml::MLModel segmentationModel;
    ml::MLModel embeddingModel;
    // Seconds from the start of the call to both models loaded (downloads included).
    double compilationDuration = 0;

    static const std::set<std::string>& requiredModelNames();

    // Fetches what is missing and loads both through the model hub, with only
    // the configuration's compute units. DiarizerError::modelDownloadFailed
    // when the hub's result lacks either model.
    static DiarizerModels download(const std::optional<std::filesystem::path>& folder = std::nullopt,
                                   const std::optional<ml::MLModelConfiguration>& configuration = std::nullopt,
                                   DownloadProgressHandler progressHandler = nullptr);
    static DiarizerModels downloadIfNeeded(const std::optional<std::filesystem::path>& folder = std::nullopt,
                                           const std::optional<ml::MLModelConfiguration>& configuration = std::nullopt,
                                           DownloadProgressHandler progressHandler = nullptr);
    static DiarizerModels load(const std::optional<std::filesystem::path>& folder = std::nullopt,
                               const std::optional<ml::MLModelConfiguration>& configuration = std::nullopt,
                               DownloadProgressHandler progressHandler = nullptr);
    // Two bundles already on disk, with the whole configuration; no download,
    // no recovery.
    static DiarizerModels load(const std::filesystem::path& localSegmentationModel,
                               const std::filesystem::path& localEmbeddingModel,
                               const std::optional<ml::MLModelConfiguration>& configuration = std::nullopt);

    // <application support>/Zuruduve/Models/speaker-diarization.
    static std::filesystem::path defaultModelsDirectory();
    // Low-precision accumulation allowed; CPU and Neural Engine when "CI" is
    // set (to anything, the empty value included), else all units. Reads the
    // environment at every call.
    static ml::MLModelConfiguration defaultConfiguration();
};

}  // namespace zuruduve
