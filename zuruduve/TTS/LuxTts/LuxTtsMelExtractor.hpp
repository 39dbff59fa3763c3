#pragma once
// Log-mel frames of the 24 kHz prompt clip: periodic Hann window of 1024,
// hop 256, 100 HTK bands, natural log of the band magnitudes.
#include <memory>
#include <vector>

#include "platform/accel/Fft.hpp"

namespace zuruduve {

class LuxTtsMelExtractor {
public:
    LuxTtsMelExtractor();

    // (sampleCount + 128) / 256: the nearest whole number of hops, halves up.
    static int frameCount(int sampleCount);
    // Frames in time order, 100 values each; empty when no frame fits. A
    // non-finite sample, or one so large that a band overflows, throws
    // LuxTtsError::invalidPromptAudio.
    std::vector<std::vector<float>> extract(const std::vector<float>& audio) const;

    // Throws LuxTtsError::invalidPromptAudio for a NaN or infinite sample.
    static void requireFinite(const std::vector<float>& audio);
    static std::vector<float> periodicHannWindow(int length);
    // [nMels x (nFFT/2 + 1)], band-major; computed in double, stored in float.
    static std::vector<float> htkMelFilterbank(int nFFT, int nMels, int sampleRate);

private:
    const std::vector<float>& hannWindow_;
    const std::vector<float>& melFilterbankFlat_;
    std::unique_ptr<platform::accel::RealFft> fft_;
};

}  // namespace zuruduve
