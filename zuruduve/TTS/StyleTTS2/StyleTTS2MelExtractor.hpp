#pragma once
// The normalised log-mel spectrogram of a 24 kHz reference recording, the
// reference encoder's "mel" input: centred frames with reflect padding, a
// periodic Hann window inside a longer FFT, the power spectrum, an HTK mel
// bank laid out for the filter-bank rate (16 kHz, so its bands span the
// whole one-sided spectrum), then (ln(eps + e) - mean) / std.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "zuruduve/TTS/StyleTTS2/StyleTTS2Constants.hpp"

namespace zuruduve {

class StyleTTS2MelExtractor {
public:
    struct Result {
        // nMels x frames, band-major: band m, frame j at m * frames + j.
        std::vector<float> mel;
        std::int64_t frames = 0;
    };

    explicit StyleTTS2MelExtractor(int nFFT = StyleTTS2Constants::melNFFT,
                                   int winLength = StyleTTS2Constants::melWinLength,
                                   int hopLength = StyleTTS2Constants::melHopLength,
                                   int nMels = StyleTTS2Constants::melNMels,
                                   int filterSampleRate = StyleTTS2Constants::melFilterSampleRate,
                                   float mean = StyleTTS2Constants::melLogMean,
                                   float std = StyleTTS2Constants::melLogStd,
                                   float logEpsilon = StyleTTS2Constants::melLogEpsilon);

    // Never fails; n samples give n / hop + 1 frames.
    Result compute(std::span<const float> audio) const;

    int nFreqBins() const noexcept { return nFreqBins_; }
    const std::vector<float>& window() const noexcept { return window_; }
    // nMels rows of nFreqBins weights.
    const std::vector<float>& melFilterbank() const noexcept { return melFilterbankFlat_; }

    // The periodic Hann window of winLength points, centred in nFFT zeros.
    static std::vector<float> hannWindowPadded(int winLength, int nFFT);
    // HTK mel scale, no normalisation; nMels rows of nFFT / 2 + 1 weights.
    static std::vector<float> htkMelFilterbank(int nMels, int nFFT, int sampleRate, float fMin, float fMax);
    // Reflection about the end samples; indexes clamped to the signal when
    // the pad reaches past it; an empty signal gives 2 * pad zeros.
    static std::vector<float> reflectPad(std::span<const float> x, std::size_t pad);

private:
    int nFFT_, winLength_, hopLength_, nMels_;
    float mean_, std_, logEps_;
    int nFreqBins_;
    std::vector<float> window_;
    std::vector<float> melFilterbankFlat_;
    // Each band's nonzero bins [first, last).
    std::vector<std::pair<int, int>> bandRanges_;
};

}  // namespace zuruduve
