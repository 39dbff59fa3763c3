#pragma once
// The whole-recording diarizer: model preparation, the two-worker
// preparation of a recording (segmentation streaming windows to embedding
// extraction) and the clustering of a prepared recording into speaker turns.
// It holds no lock and serves one caller at a time.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "platform/ml/MLModelConfiguration.hpp"
#include "zuruduve/Diarizer/Core/DiarizationResult.hpp"
#include "zuruduve/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "zuruduve/Diarizer/Offline/Core/OfflineDiarizerModels.hpp"
#include "zuruduve/Diarizer/Offline/Core/PreparedDiarization.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/AudioSampleSource.hpp"

namespace zuruduve {

class OfflineDiarizerManager {
public:
    // (windows done, expected window count); may be called from another thread.
    using ProgressCallback = std::function<void(std::int64_t, std::int64_t)>;

    explicit OfflineDiarizerManager(OfflineDiarizerConfig config = OfflineDiarizerConfig::defaultConfig());

    // Installs loaded models (replacing any); no warm-up.
    void initialize(OfflineDiarizerModels models);
    // Loads the models unless present (or forced), with one purge of the
    // repository folder and a second attempt when the first fails on
    // anything but cancellation, offline mode, a transient network error or
    // an operation the runtime lacks.
    void prepareModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                       const std::optional<ml::MLModelConfiguration>& configuration = std::nullopt,
                       bool forceRedownload = false);

    PreparedDiarization prepare(std::shared_ptr<const AudioSampleSource> audioSource, double audioLoadingSeconds,
                                const ProgressCallback& progressCallback = nullptr);
    PreparedDiarization prepare(std::vector<float> audio, const ProgressCallback& progressCallback = nullptr);

    DiarizationResult process(std::shared_ptr<const AudioSampleSource> audioSource, double audioLoadingSeconds,
                              const ProgressCallback& progressCallback = nullptr);
    DiarizationResult process(std::vector<float> audio, const ProgressCallback& progressCallback = nullptr);
    // Decodes the file into a temporary disk-backed source, removed again
    // whatever happens.
    DiarizationResult process(const std::filesystem::path& file, const ProgressCallback& progressCallback = nullptr);

    DiarizationResult cluster(const PreparedDiarization& prepared) const;

    const OfflineDiarizerConfig& config() const noexcept { return config_; }
    const std::optional<OfflineDiarizerModels>& models() const noexcept { return models_; }

    // The repository folder a purge removes, inside a models directory.
    static std::filesystem::path diarizerRepoFolder(const std::filesystem::path& directory);

private:
    void prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const;
    void prewarmSegmentationModel(const ml::MLModel& model) const;
    void prewarmEmbeddingStack(const OfflineDiarizerModels& models) const;
    static void purgeDiarizerRepo(const std::filesystem::path& directory);

    AppLogger logger_;
    OfflineDiarizerConfig config_;
    std::optional<OfflineDiarizerModels> models_;
};

}  // namespace zuruduve
