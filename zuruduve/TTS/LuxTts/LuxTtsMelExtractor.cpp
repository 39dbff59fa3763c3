/*
 * Turns prompt audio into log-mel frames in one call: reject non-finite samples, mirror-pad by
 * half a window, window and transform each hop, project the magnitudes onto the mel bands, then
 * take a floored log. The window and filterbank are built once per process and shared by
 * reference, while the FFT object belongs to each extractor. The matrix product relies on both the
 * spectra and the filterbank being stored row by row with the same bin count.
 */
#include "zuruduve/TTS/LuxTts/LuxTtsMelExtractor.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/accel/Blas.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsConstants.hpp"
#include "zuruduve/TTS/LuxTts/LuxTtsError.hpp"

namespace zuruduve {

namespace {

const std::vector<float>& sharedWindow() {
    static const std::vector<float> w = LuxTtsMelExtractor::periodicHannWindow(LuxTtsConstants::nFFT);
    return w;
}

const std::vector<float>& sharedFilterbank() {
    static const std::vector<float> f = LuxTtsMelExtractor::htkMelFilterbank(
        LuxTtsConstants::nFFT, LuxTtsConstants::nMels, LuxTtsConstants::melSampleRate);
    return f;
}

}  // namespace

// Both references bind to function-local statics, which outlive the extractor, so nothing is
// recomputed per instance. If the FFT cannot be made, fft_ is null and extract returns no frames.
LuxTtsMelExtractor::LuxTtsMelExtractor()
    : hannWindow_(sharedWindow()),
      melFilterbankFlat_(sharedFilterbank()),
      fft_(platform::accel::RealFft::make(static_cast<std::size_t>(LuxTtsConstants::nFFT))) {}

// 127 samples give 0 frames, 128 give 1, 383 still 1 and 384 give 2.
int LuxTtsMelExtractor::frameCount(int sampleCount) { return (sampleCount + 128) / 256; }

// Dividing by length, not length - 1, makes the window periodic: length 4 gives 0, 0.5, 1, 0.5. A
// length of zero or less gives an empty window.
std::vector<float> LuxTtsMelExtractor::periodicHannWindow(int length) {
    std::vector<float> w(static_cast<std::size_t>(std::max(length, 0)));
    const float twoPi = 2.0f * std::numbers::pi_v<float>;
    for (int i = 0; i < length; ++i)
        w[static_cast<std::size_t>(i)] =
            0.5f * (1.0f - std::cos(twoPi * static_cast<float>(i) / static_cast<float>(length)));
    return w;
}

// Triangular filters with peak 1 and no area normalisation, evenly spaced in mel from 0 Hz to
// Nyquist.
std::vector<float> LuxTtsMelExtractor::htkMelFilterbank(int nFFT, int nMels, int sampleRate) {
    const int bins = nFFT / 2 + 1;
    const auto mel = [](double f) { return 2595.0 * std::log10(1.0 + f / 700.0); };
    const auto hz = [](double m) { return 700.0 * (std::pow(10.0, m / 2595.0) - 1.0); };
    const double nyquist = sampleRate / 2.0;
    const double top = mel(nyquist);
    std::vector<double> points(static_cast<std::size_t>(nMels + 2));
    // Each band needs three edges and shares two with its neighbour, hence nMels + 2 points.
    for (int i = 0; i < nMels + 2; ++i) points[static_cast<std::size_t>(i)] = hz(top * i / (nMels + 1));
    std::vector<float> out(static_cast<std::size_t>(nMels) * static_cast<std::size_t>(bins), 0.0f);
    for (int m = 0; m < nMels; ++m) {
        const double l = points[static_cast<std::size_t>(m)];
        const double c = points[static_cast<std::size_t>(m) + 1];
        const double u = points[static_cast<std::size_t>(m) + 2];
        for (int k = 0; k < bins; ++k) {
            const double f = nyquist * k / (bins - 1);
            // The lower of the rising and falling slopes, cut at zero. With edges 100, 200 and 400
            // Hz, a bin at 150 Hz gets min(0.5, 1.25) = 0.5 and one at 300 Hz gets min(2, 0.5) =
            // 0.5.
            const double w = std::max(0.0, std::min((f - l) / (c - l), (u - f) / (u - c)));
            out[static_cast<std::size_t>(m) * static_cast<std::size_t>(bins) + static_cast<std::size_t>(k)] =
                static_cast<float>(w);
        }
    }
    return out;
}

void LuxTtsMelExtractor::requireFinite(const std::vector<float>& audio) {
    for (float s : audio)
        if (!std::isfinite(s)) throw LuxTtsError::invalidPromptAudio("prompt audio holds a non-finite sample");
}

std::vector<std::vector<float>> LuxTtsMelExtractor::extract(const std::vector<float>& audio) const {
    requireFinite(audio);
    const std::size_t n = audio.size();
    // The same limit as frameCount: below 128 samples no frame fits. The finite check has already
    // run, so a bad sample throws even in a clip this short.
    if (n == 0 || n + 128 < 256 || !fft_) return {};
    const std::size_t half = static_cast<std::size_t>(LuxTtsConstants::nFFT / 2);
    // Mirror padding without the edge sample; indices beyond the signal clamp to its ends.
    std::vector<float> padded(n + 2 * half);
    for (std::size_t i = 0; i < n; ++i) padded[half + i] = audio[i];
    for (std::size_t k = 0; k < half; ++k) {
        // With half = 512, k = 511 reads audio[1] and k = 0 reads audio[512], or the last sample
        // when the clip is shorter.
        padded[k] = audio[std::min(half - k, n - 1)];
        // Signed, because it drops below zero once k passes n - 2.
        const std::ptrdiff_t right = static_cast<std::ptrdiff_t>(n) - 2 - static_cast<std::ptrdiff_t>(k);
        padded[n + half + k] = audio[static_cast<std::size_t>(std::max<std::ptrdiff_t>(right, 0))];
    }
    // The cap keeps the int conversion and the + 128 inside frameCount from overflowing. The last
    // window starts at or before n - 128, so it ends inside the padded buffer.
    const std::size_t frames = static_cast<std::size_t>(frameCount(static_cast<int>(std::min<std::size_t>(n, 1u << 30))));
    const std::size_t bins = fft_->binCount();
    const std::size_t fftSize = static_cast<std::size_t>(LuxTtsConstants::nFFT);
    std::vector<float> windowed(fftSize), re(bins), im(bins), magnitudes(frames * bins);
    for (std::size_t f = 0; f < frames; ++f) {
        const float* src = padded.data() + f * static_cast<std::size_t>(LuxTtsConstants::hopLength);
        for (std::size_t i = 0; i < fftSize; ++i) windowed[i] = src[i] * hannWindow_[i];
        fft_->forward(windowed.data(), re.data(), im.data());
        float* mag = magnitudes.data() + f * bins;
        // Plain magnitude, not power. The squares can reach infinity for finite input, and
        // infinity times a zero filter weight then gives NaN in the product below.
        for (std::size_t k = 0; k < bins; ++k) mag[k] = std::sqrt(re[k] * re[k] + im[k] * im[k]);
    }
    // bands[frames x nMels] = magnitudes[frames x bins] * filterbank[nMels x bins]^T
    const std::size_t mels = static_cast<std::size_t>(LuxTtsConstants::nMels);
    std::vector<float> bands(frames * mels);
    platform::accel::sgemmSerial(platform::accel::Transpose::no, platform::accel::Transpose::yes, frames, mels, bins,
                                 1.0f, magnitudes.data(), bins, melFilterbankFlat_.data(), bins, 0.0f, bands.data(),
                                 mels);
    std::vector<std::vector<float>> out(frames, std::vector<float>(mels));
    for (std::size_t f = 0; f < frames; ++f)
        for (std::size_t m = 0; m < mels; ++m) {
            // Samples near the float limit overflow the magnitudes; NaN would pass the floor.
            const float band = bands[f * mels + m];
            if (!std::isfinite(band)) throw LuxTtsError::invalidPromptAudio("prompt audio overflows its mel features");
            out[f][m] = std::log(std::max(band, LuxTtsConstants::logMelFloor));
        }
    return out;
}

}  // namespace zuruduve
