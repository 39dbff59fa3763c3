#pragma once
// Turns 16 kHz audio that arrives in pieces into the diarizer's chunk
// windows: log-mel frames are computed once each, as soon as their 512
// samples are in, with the pre-emphasis carried across pieces, and a window
// is cut once its core and right context are complete. Only the samples and
// frames still needed are kept, so memory stays bounded on endless streams.
// The frames equal those of a whole recording in centred framing.
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "zuruduve/Diarizer/Nemotron3/Nemotron3Config.hpp"
#include "zuruduve/Diarizer/Nemotron3/Nemotron3FeatureLoader.hpp"
#include "zuruduve/Shared/AudioMelSpectrogram.hpp"

namespace zuruduve {

class Nemotron3StreamingFrontend {
public:
    using Window = Nemotron3FeatureLoader::Window;
    static constexpr float preemph = 0.97f;

    // Throws invalidState for an invalid configuration.
    explicit Nemotron3StreamingFrontend(const Nemotron3Config& config);
    Nemotron3StreamingFrontend(const Nemotron3StreamingFrontend&) = delete;
    Nemotron3StreamingFrontend& operator=(const Nemotron3StreamingFrontend&) = delete;

    // The mel front end both paths share: 128 bands, FFT 512, hop 160,
    // window 400 (symmetric Hann), log floor 2^-24 added.
    static std::unique_ptr<AudioMelSpectrogram> makeMel(float preemphasis);

    void append(std::span<const float> samples);
    void reset();
    // Computes pending frames and cuts the next window, if one is ready.
    std::optional<Window> nextChunk(bool final);

    std::int64_t samplesReceived() const noexcept { return samplesReceived_; }
    std::int64_t melFramesComputed() const noexcept { return melFramesComputed_; }
    std::int64_t nextCoreMel() const noexcept { return nextCoreMel_; }
    // What is held: samples from audioStart, frames from melCacheStart.
    std::size_t bufferedSamples() const noexcept { return audio_.size(); }
    std::size_t cachedFrames() const noexcept;

private:
    // Drops the frames cut away when `values` more would not fit.
    void makeRoom(std::size_t values);
    void computeMel(bool final);
    // Frames [f, e) into the cache.
    void computeFrames(std::int64_t f, std::int64_t e);

    Nemotron3Config config_;
    std::unique_ptr<AudioMelSpectrogram> mel_;
    std::vector<float> audio_;
    std::int64_t audioStart_ = 0;
    std::int64_t samplesReceived_ = 0;
    std::vector<float> melCache_;
    std::size_t melHead_ = 0;  // frames of melCache_ already dropped
    std::int64_t melCacheStart_ = 0;
    std::int64_t melFramesComputed_ = 0;
    std::int64_t nextCoreMel_ = 0;
    std::vector<float> span_;  // reused sample buffer of one computation
};

}  // namespace zuruduve
