#pragma once
// Window geometry and model dimensions of the unified Parakeet model.
#include <cstdint>
#include <string>

namespace zuruduve {

class UnifiedConfig {
public:
    // Throws std::invalid_argument for a non-positive size or sample rate, a
    // negative maxSymbolsPerFrame, a blankIdx outside 32 bits or derived
    // sizes that overflow, so an unusable geometry never reaches a loop.
    UnifiedConfig(std::int64_t leftFrames, std::int64_t chunkFrames, std::int64_t rightFrames, std::int64_t sampleRate,
                  std::int64_t frameSamples, std::int64_t melFeatures, std::int64_t decoderLayers,
                  std::int64_t decoderHidden, std::int64_t blankIdx, std::int64_t maxSymbolsPerFrame);

    // 70 / chunk / right at 16 kHz, 80 ms frames, 128 mels, 2 × 640 LSTM, blank 1024, 10 symbols.
    static UnifiedConfig standard(std::int64_t chunkFrames, std::int64_t rightFrames);

    std::int64_t leftFrames() const noexcept { return leftFrames_; }
    std::int64_t chunkFrames() const noexcept { return chunkFrames_; }
    std::int64_t rightFrames() const noexcept { return rightFrames_; }
    std::int64_t sampleRate() const noexcept { return sampleRate_; }
    std::int64_t frameSamples() const noexcept { return frameSamples_; }
    std::int64_t melFeatures() const noexcept { return melFeatures_; }
    std::int64_t decoderLayers() const noexcept { return decoderLayers_; }
    std::int64_t decoderHidden() const noexcept { return decoderHidden_; }
    std::int64_t blankIdx() const noexcept { return blankIdx_; }
    std::int64_t maxSymbolsPerFrame() const noexcept { return maxSymbolsPerFrame_; }

    // "70_13_13"
    std::string contextSuffix() const;
    std::int64_t windowSamples() const noexcept { return (leftFrames_ + chunkFrames_ + rightFrames_) * frameSamples_; }
    std::int64_t chunkSamples() const noexcept { return chunkFrames_ * frameSamples_; }
    std::int64_t rightSamples() const noexcept { return rightFrames_ * frameSamples_; }
    std::int64_t latencyMs() const noexcept { return (chunkFrames_ + rightFrames_) * frameSamples_ * 1000 / sampleRate_; }

    bool operator==(const UnifiedConfig&) const = default;

private:
    std::int64_t leftFrames_, chunkFrames_, rightFrames_, sampleRate_, frameSamples_, melFeatures_, decoderLayers_,
        decoderHidden_, blankIdx_, maxSymbolsPerFrame_;
};

}  // namespace zuruduve
