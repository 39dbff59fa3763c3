#pragma once
// Owns the recurrent voice-activity model and runs it on 16 kHz mono audio,
// 4096 samples at a time. The recurrent state is never kept here: callers pass
// it in and get the next one back, so one manager serves any number of streams.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/ml/MLModel.hpp"
#include "platform/ml/MLMultiArray.hpp"
#include "zuruduve/Shared/ANEMemoryOptimizer.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/Download/DownloadProgress.hpp"
#include "zuruduve/VAD/VadConfig.hpp"
#include "zuruduve/VAD/VadSegmentationConfig.hpp"
#include "zuruduve/VAD/VadTypes.hpp"

namespace platform::audio {
class PcmBuffer;
}

namespace zuruduve {

class AudioConverter;

class VadManager {
public:
    static constexpr int sampleRate = 16000;
    static constexpr int chunkSize = 4096;
    static constexpr int modelInputLength = 4160;
    static constexpr int stateLength = 128;

    // Downloads (when needed) into <modelDirectory>/Models/silero-vad and
    // loads the model, with the model hub's one purge-and-re-download
    // recovery. Throws whatever loading throws.
    VadManager(VadConfig config, const std::filesystem::path& modelDirectory,
               DownloadProgressHandler progressHandler = nullptr);
    // The same under the default base folder (Application Support/Zuruduve).
    explicit VadManager(VadConfig config, DownloadProgressHandler progressHandler = nullptr);
    // Wraps an already loaded model; nothing is downloaded.
    VadManager(VadConfig config, ml::MLModel vadModel);
    ~VadManager();
    VadManager(const VadManager&) = delete;
    VadManager& operator=(const VadManager&) = delete;

    static std::filesystem::path defaultBaseDirectory();

    bool isAvailable() const;
    const VadConfig& currentConfig() const noexcept { return config_; }

    // One chunk: fitted to 4096 samples (cut, or padded with its last
    // sample), run with `inputState` (the initial state when absent).
    VadResult processChunk(const std::vector<float>& chunk, const std::optional<VadState>& inputState = std::nullopt);
    // One result per 4096-sample chunk, the state carried along.
    std::vector<VadResult> processAudioSamples(const std::vector<float>& samples);
    std::vector<VadResult> process(const std::vector<float>& samples) { return processAudioSamples(samples); }
    // Decoded and resampled to 16 kHz mono first; the converter's errors pass through.
    std::vector<VadResult> process(const std::filesystem::path& audioFile);
    std::vector<VadResult> process(const platform::audio::PcmBuffer& buffer);

    VadStreamState makeStreamState() const { return VadStreamState::initial(); }
    // One live step: the chunk's probability, the next state and at most one
    // speech start/end event. `state` is never modified; replace it with the
    // returned one.
    VadStreamResult processStreamingChunk(const std::vector<float>& chunk, const VadStreamState& state,
                                          const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig(),
                                          bool returnSeconds = false, int timeResolution = 4);
    VadStreamResult processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                          const VadSegmentationConfig& config, bool returnSeconds,
                                          int timeResolution);

    std::vector<VadSegment> segmentSpeech(const std::vector<float>& samples,
                                          const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig());
    std::vector<VadSegment> segmentSpeech(const std::vector<VadResult>& results, std::int64_t totalSamples,
                                          const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig());
    std::vector<std::vector<float>> segmentSpeechAudio(
        const std::vector<float>& samples, const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig());

    // The output for the first candidate that names one exactly, else the
    // first feature (in name order) whose lower-cased name contains a
    // lower-cased candidate, tried candidate by candidate. A matching name
    // whose value is not a multi-array ends the search for that candidate.
    static std::optional<ml::MLMultiArray> featureValue(const ml::MLFeatureProvider& prediction,
                                                        const std::vector<std::string>& matchingSubstrings);

private:
    struct ModelOutput {
        float probability;
        std::vector<float> hidden, cell, context;
    };
    VadResult processChunkWith(std::span<const float> chunk, const VadState& inputState);
    void loadModel(const std::filesystem::path& baseDirectory, const DownloadProgressHandler& progressHandler);
    ModelOutput runModel(std::span<const float> chunk, const VadState& state);
    ModelOutput predict(std::span<const float> chunk, const VadState& state, const ml::MLMultiArray& audio,
                        const ml::MLMultiArray& hidden, const ml::MLMultiArray& cell);

    AppLogger logger_{"VadManager"};
    VadConfig config_;
    std::unique_ptr<AudioConverter> audioConverter_;
    // Keyed pool of the three model inputs, shared by every call. A call
    // that finds them in use by another stream fills arrays of its own
    // instead of waiting: no lock is held across the prediction.
    ANEMemoryOptimizer memoryOptimizer_;
    std::atomic<bool> pooledInputsBusy_{false};
    std::optional<ml::MLModel> vadModel_;
};

}  // namespace zuruduve
