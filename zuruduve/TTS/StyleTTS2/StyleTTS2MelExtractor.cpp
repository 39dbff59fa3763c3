/*
 * Turns audio samples into normalised log-mel values. The constructor prepares the padded window,
 * the filter bank and each band's nonzero bin range once. compute() only reads those tables: it
 * pads the audio, steps through it one hop at a time, windows and transforms each frame, then
 * weights the power spectrum by band.
 */
#include "zuruduve/TTS/StyleTTS2/StyleTTS2MelExtractor.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "platform/accel/Fft.hpp"

namespace zuruduve {

// Members initialise in declaration order, so nFFT_, nMels_ and nFreqBins_ must stay declared
// ahead of the tables built from them. The hop is raised to at least 1 because compute() divides
// by it.
StyleTTS2MelExtractor::StyleTTS2MelExtractor(int nFFT, int winLength, int hopLength, int nMels, int filterSampleRate,
                                             float mean, float std, float logEpsilon)
    : nFFT_(std::max(nFFT, 0)),
      winLength_(winLength),
      hopLength_(std::max(hopLength, 1)),
      nMels_(std::max(nMels, 0)),
      mean_(mean),
      std_(std),
      logEps_(logEpsilon),
      nFreqBins_(nFFT_ / 2 + 1),
      window_(hannWindowPadded(winLength, nFFT_)),
      melFilterbankFlat_(htkMelFilterbank(nMels_, nFFT_, filterSampleRate, 0.0f,
                                          static_cast<float>(filterSampleRate) / 2.0f)) {
    bandRanges_.resize(static_cast<std::size_t>(nMels_));
    for (int m = 0; m < nMels_; ++m) {
        const float* row = melFilterbankFlat_.data() + static_cast<std::size_t>(m) * nFreqBins_;
        // An all-zero row ends as an empty range at nFreqBins_, so the band sums to 0 and yields
        // the log floor.
        int first = 0, last = nFreqBins_;
        while (first < last && row[first] == 0.0f) ++first;
        while (last > first && row[last - 1] == 0.0f) --last;
        bandRanges_[static_cast<std::size_t>(m)] = {first, last};
    }
}

std::vector<float> StyleTTS2MelExtractor::hannWindowPadded(int winLength, int nFFT) {
    std::vector<float> w(static_cast<std::size_t>(std::max(nFFT, 0)), 0.0f);
    if (winLength <= 0) return w;
    // Winlength 4 in nFFT 8 gives offset 2 and the values 0, 0.5, 1, 0.5 at indexes 2 to 5. A
    // window longer than nFFT has a negative offset, and the points falling outside are dropped.
    const int offset = (nFFT - winLength) / 2;
    for (int i = 0; i < winLength; ++i) {
        const int at = offset + i;
        if (at < 0 || at >= nFFT) continue;
        const float phase = 2.0f * std::numbers::pi_v<float> * static_cast<float>(i) / static_cast<float>(winLength);
        w[static_cast<std::size_t>(at)] = 0.5f * (1.0f - std::cos(phase));
    }
    return w;
}

std::vector<float> StyleTTS2MelExtractor::htkMelFilterbank(int nMels, int nFFT, int sampleRate, float fMin,
                                                           float fMax) {
    const int bins = std::max(nFFT, 0) / 2 + 1;
    std::vector<float> bank(static_cast<std::size_t>(std::max(nMels, 0)) * static_cast<std::size_t>(bins), 0.0f);
    if (nMels <= 0 || nFFT <= 0) return bank;
    auto mel = [](float f) { return 2595.0f * std::log10(1.0f + f / 700.0f); };
    auto hz = [](float m) { return 700.0f * (std::pow(10.0f, m / 2595.0f) - 1.0f); };
    // Bin spacing follows the filter-bank rate, not the audio's. The constructor passes half that
    // rate as fMax, so bin nFFT / 2 lands on the top edge.
    const float binHz = static_cast<float>(sampleRate) / static_cast<float>(nFFT);
    const float melMin = mel(fMin), melMax = mel(fMax);
    // Band m rises from point m to m + 1 and falls to m + 2, so 80 bands need 82 points and
    // neighbours overlap.
    std::vector<float> points(static_cast<std::size_t>(nMels) + 2);
    for (std::size_t i = 0; i < points.size(); ++i)
        points[i] = hz(melMin + (melMax - melMin) * static_cast<float>(i) / static_cast<float>(nMels + 1));
    for (int m = 0; m < nMels; ++m) {
        const float left = points[static_cast<std::size_t>(m)], centre = points[static_cast<std::size_t>(m) + 1],
                    right = points[static_cast<std::size_t>(m) + 2];
        float* row = bank.data() + static_cast<std::size_t>(m) * static_cast<std::size_t>(bins);
        for (int k = 0; k < bins; ++k) {
            const float f = static_cast<float>(k) * binHz;
            if (f < left || f > right) continue;
            float weight;
            // Coinciding edges would divide zero by zero; such a slope gets weight 0 instead.
            if (f <= centre) weight = centre == left ? 0.0f : (f - left) / (centre - left);
            else weight = right == centre ? 0.0f : (right - f) / (right - centre);
            row[k] = std::max(weight, 0.0f);
        }
    }
    return bank;
}

std::vector<float> StyleTTS2MelExtractor::reflectPad(std::span<const float> x, std::size_t pad) {
    const std::size_t n = x.size();
    if (pad == 0) return {x.begin(), x.end()};
    if (n == 0) return std::vector<float>(2 * pad, 0.0f);
    std::vector<float> out(n + 2 * pad);
    // The end sample itself is not repeated: a b c d with pad 2 becomes c b a b c d c b.
    for (std::size_t t = 0; t < pad; ++t) out[t] = x[std::min(n - 1, pad - t)];
    std::copy(x.begin(), x.end(), out.begin() + static_cast<std::ptrdiff_t>(pad));
    // Testing n >= 2 + t first keeps the unsigned subtraction from wrapping on short signals.
    for (std::size_t t = 0; t < pad; ++t) out[pad + n + t] = x[n >= 2 + t ? n - 2 - t : 0];
    return out;
}

StyleTTS2MelExtractor::Result StyleTTS2MelExtractor::compute(std::span<const float> audio) const {
    Result result;
    const auto fftSize = static_cast<std::size_t>(nFFT_);
    const std::vector<float> padded = reflectPad(audio, fftSize / 2);
    // With an odd nFFT the two pads total nFFT - 1, so empty audio falls short of one frame and
    // returns zero frames.
    if (fftSize == 0 || padded.size() < fftSize) return result;
    // For example, 24000 samples with nFFT 2048 and hop 300 pad to 26048, giving 24000 / 300 + 1 =
    // 81 frames.
    const std::size_t frames = (padded.size() - fftSize) / static_cast<std::size_t>(hopLength_) + 1;
    result.frames = static_cast<std::int64_t>(frames);
    result.mel.assign(static_cast<std::size_t>(nMels_) * frames, 0.0f);

    // A plan per call: transforms keep scratch memory, and calls may overlap.
    const auto fft = platform::accel::RealFft::make(fftSize);
    const auto bins = static_cast<std::size_t>(nFreqBins_);
    std::vector<float> frame(fftSize), re(bins, 0.0f), im(bins, 0.0f), power(bins, 0.0f);
    for (std::size_t j = 0; j < frames; ++j) {
        const float* src = padded.data() + j * static_cast<std::size_t>(hopLength_);
        // Without a plan, power stays zero and every value becomes the normalised log floor; the
        // frame count is unchanged.
        if (fft) {
            for (std::size_t i = 0; i < fftSize; ++i) frame[i] = src[i] * window_[i];
            fft->forward(frame.data(), re.data(), im.data());
            for (std::size_t k = 0; k < bins; ++k) power[k] = re[k] * re[k] + im[k] * im[k];
        }
        for (int m = 0; m < nMels_; ++m) {
            const auto [first, last] = bandRanges_[static_cast<std::size_t>(m)];
            const float* row = melFilterbankFlat_.data() + static_cast<std::size_t>(m) * bins;
            float e = 0.0f;
            for (int k = first; k < last; ++k) e += row[k] * power[static_cast<std::size_t>(k)];
            // A positive logEps_ keeps the logarithm finite for silent frames.
            result.mel[static_cast<std::size_t>(m) * frames + j] = (std::log(logEps_ + e) - mean_) / std_;
        }
    }
    return result;
}

}  // namespace zuruduve
