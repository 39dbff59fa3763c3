#pragma once
// Entry point of LocalVQE echo and noise removal: gets the model a
// LocalVqeConfig selects (through the model hub, from a folder, or already
// loaded) and enhances whole 16 kHz mono signals against a far-end
// reference. Every whole-signal call runs a fresh LocalVqeStream over the
// shared, read-only model, so calls may overlap freely.
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/ml/MLModel.hpp"
#include "zuruduve/Enhancement/LocalVQE/LocalVqeConfig.hpp"
#include "zuruduve/Enhancement/LocalVQE/LocalVqeStream.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/AudioConverter.hpp"
#include "zuruduve/Shared/Download/DownloadProgress.hpp"

namespace zuruduve {

class LocalVqeManager {
public:
    static constexpr int sampleRate = 16000;
    static constexpr int hopSize = 256;
    static constexpr int outputDelaySamples = 256;

    // Downloads (when needed) into Application Support/Zuruduve/Models/localvqe
    // and loads the configuration's bundle, with the hub's one recovery.
    explicit LocalVqeManager(LocalVqeConfig config = LocalVqeConfig::defaultConfig(),
                             DownloadProgressHandler progressHandler = nullptr);
    // Loads <modelDirectory>/<bundle>; nothing is downloaded or compiled.
    LocalVqeManager(LocalVqeConfig config, const std::filesystem::path& modelDirectory);
    // Wraps a loaded model; whether it fits shows when a stream is made from it.
    LocalVqeManager(LocalVqeConfig config, ml::MLModel model);

    bool isAvailable() const noexcept { return model_.has_value(); }
    const LocalVqeConfig& config() const noexcept { return config_; }

    // Exactly mic.size() samples: sample k is the enhanced input sample k.
    std::vector<float> process(std::span<const float> mic, std::span<const float> reference) const;
    // The same against a silent reference.
    std::vector<float> process(std::span<const float> mic) const;
    // Decodes both files to 16 kHz mono; the reference is cut or padded with
    // zeros to the microphone's length (no file: silence).
    std::vector<float> process(const std::filesystem::path& micURL,
                               const std::optional<std::filesystem::path>& referenceURL = std::nullopt) const;

    // A stream for live use, sharing the model.
    std::unique_ptr<LocalVqeStream> makeStream() const;

private:
    static std::filesystem::path defaultBaseDirectory();
    const ml::MLModel& requireModel() const;

    AppLogger logger_{"LocalVqeManager"};
    LocalVqeConfig config_;
    AudioConverter audioConverter_;
    std::optional<ml::MLModel> model_;
};

}  // namespace zuruduve
