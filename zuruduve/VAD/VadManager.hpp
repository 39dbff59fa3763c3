#pragma once
// Owns the recurrent voice-activity model and runs it on 16 kHz mono audio,
// 4096 samples at a time. The recurrent state is never kept here: callers pass
// it in and get the next one back, so one manager serves any number of streams.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLMultiArray.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/Download/DownloadProgress.hpp"
#include "zuruduve/VAD/VadConfig.hpp"
#include "zuruduve/VAD/VadSegmentationConfig.hpp"
#include "zuruduve/VAD/VadTypes.hpp"

namespace zuruduve {

class VadManager {
public:
    static constexpr int sampleRate = 16000;
    static constexpr int chunkSize = 4096;
    static constexpr int modelInputLength = 4160;
    static constexpr int stateLength = 128;

    // Downloads (when needed) into <modelDirectory>/Models/silero-vad and loads the model.
    VadManager(VadConfig config, const std::filesystem::path& modelDirectory,
               DownloadProgressHandler progressHandler = nullptr);
    // The same under the default base folder (Application Support/Zuruduve).
    explicit VadManager(VadConfig config, DownloadProgressHandler progressHandler = nullptr);
    // Wraps an already loaded model; nothing is downloaded.
    VadManager(VadConfig config, ml::MLModel vadModel);

    static std::filesystem::path defaultBaseDirectory();

    bool isAvailable() const;
    const VadConfig& currentConfig() const noexcept { return config_; }

    VadResult processChunk(const std::vector<float>& chunk, const std::optional<VadState>& inputState = std::nullopt);
    std::vector<VadResult> processAudioSamples(const std::vector<float>& samples);
    std::vector<VadResult> process(const std::vector<float>& samples) { return processAudioSamples(samples); }
    std::vector<VadResult> process(const std::filesystem::path& audioFile);

    VadStreamState makeStreamState() const { return VadStreamState::initial(); }
    VadStreamResult processStreamingChunk(const std::vector<float>& chunk, const VadStreamState& state,
                                          const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig(),
                                          bool returnSeconds = false, int timeResolution = 4);

    std::vector<VadSegment> segmentSpeech(const std::vector<float>& samples,
                                          const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig());
    std::vector<VadSegment> segmentSpeech(const std::vector<VadResult>& results, std::int64_t totalSamples,
                                          const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig());
    std::vector<std::vector<float>> segmentSpeechAudio(
        const std::vector<float>& samples, const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig());

private:
    struct ModelOutput {
        float probability;
        std::vector<float> hidden, cell;
    };
    void loadModel(const std::filesystem::path& baseDirectory, const DownloadProgressHandler& progressHandler);
    ModelOutput runModel(const std::vector<float>& chunk, const VadState& state);

    AppLogger logger_{"VadManager"};
    VadConfig config_;
    std::optional<ml::MLModel> vadModel_;
    // Pooled input arrays: a call takes a set out under the lock and puts it
    // back after the prediction, so the lock is never held across inference.
    struct InputArrays {
        ml::MLMultiArray audio, hidden, cell;
    };
    std::mutex poolMutex_;
    std::vector<InputArrays> pool_;
};

}  // namespace zuruduve
