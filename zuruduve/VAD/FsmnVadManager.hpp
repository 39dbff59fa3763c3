#pragma once
// The FSMN voice-activity detector: scores every 10 ms frame of a 16 kHz
// mono signal with the FSMN models (a silence probability per frame) and
// turns the frame decisions into speech segments in whole milliseconds with
// a 20-frame voting ring, a 35-frame look-back at speech start, an 80-frame
// silence hang-over and a 60 s cap. Whole signals only; no state between
// calls, so any number of calls may run at once.
#include <array>
#include <filesystem>
#include <span>
#include <vector>

#include "zuruduve/Shared/Download/DownloadProgress.hpp"
#include "zuruduve/VAD/FsmnVadModels.hpp"
#include "zuruduve/VAD/FsmnVadSegment.hpp"

namespace zuruduve {

class FsmnVadManager {
public:
    static constexpr int sampleRate = 16000;
    static constexpr int frameSamples = 160;        // 10 ms
    static constexpr int windowSamples = 488320;    // 30.52 s per model window
    static constexpr int featureDimension = 400;
    static constexpr std::array<int, 4> scorerBuckets{512, 1024, 2048, 3072};

    explicit FsmnVadManager(FsmnVadModels models) : models_(std::move(models)) {}
    // Downloads the models when missing, loads them and wraps them.
    static FsmnVadManager load(DownloadProgressHandler progressHandler = nullptr);

    const FsmnVadModels& models() const noexcept { return models_; }

    // Decodes the file to 16 kHz mono first; converter errors pass through.
    std::vector<FsmnVadSegment> detect(const std::filesystem::path& audioURL) const;
    // 16 kHz mono samples in [-1, 1].
    std::vector<FsmnVadSegment> detect(std::span<const float> audio) const;

    // One silence probability per 10 ms frame, scored in overlapping windows.
    std::vector<float> silenceProbabilities(std::span<const float> audio) const;
    // The frame decision over per-frame silence probabilities.
    static std::vector<FsmnVadSegment> decide(std::span<const float> silenceProbabilities);

private:
    struct WindowScores {
        std::vector<float> probabilities;
        bool truncated = false;  // the front end gave more frames than the largest bucket holds
    };
    WindowScores scoreWindow(std::span<const float> window) const;

    FsmnVadModels models_;
};

}  // namespace zuruduve
