#pragma once
// The 128-bin log-mel front end of the Nemotron streaming models: 16 kHz
// audio, 512-point FFT, 10 ms hop, 25 ms symmetric Hann window, 0 to 8 kHz,
// pre-emphasis 0.97, ln(power + 2^-24) and no normalisation. Each call
// frames its samples on their own (centred, zero-padded, pre-emphasis from
// 0): n samples give ⌊(n + 112) / 160⌋ + 1 frames.
//
// Copies share one spectrogram engine and its scratch buffers, so one
// extractor (and its copies) serves one caller at a time.
#include <cstdint>
#include <memory>
#include <span>

#include "platform/ml/MLMultiArray.hpp"
#include "zuruduve/Shared/AudioMelSpectrogram.hpp"

namespace zuruduve {

class NemotronMelExtractor {
public:
    static constexpr std::int64_t maxMelBins = 4096;

    // Throws std::invalid_argument for nMels outside 1 ... maxMelBins.
    explicit NemotronMelExtractor(std::int64_t nMels);

    // Float32 [1, nMels, frames], bin-major. No samples give one frame of zeros.
    ml::MLMultiArray melSpectrogram(std::span<const float> samples) const;

    std::int64_t nMels() const noexcept { return nMels_; }
    std::int64_t hopLength() const noexcept { return hopLength_; }

private:
    std::shared_ptr<AudioMelSpectrogram> mel_;
    std::int64_t nMels_;
    std::int64_t hopLength_ = 160;
};

}  // namespace zuruduve
