/*
 * Turns mono samples into log-mel values. The constructor precomputes the window, the filterbank
 * and the FFT setup and sizes the scratch buffers. computeFlat and computeFlatTransposed lay the
 * pre-emphasised signal between optional zero margins and run computeFrame once per frame; it
 * leaves its result in melValues_, which must be copied out before the next frame overwrites it.
 * compute has its own loop, which windows the raw audio directly and uses the same scratch
 * buffers.
 */
#include "zuruduve/Shared/AudioMelSpectrogram.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "platform/accel/Fft.hpp"
#include "platform/accel/VectorOps.hpp"

namespace zuruduve {

namespace accel = platform::accel;

namespace {
// Slaney mel scale constants, in single precision.
constexpr float fSp = 200.0f / 3.0f;
// Below 1000 Hz the scale is linear, above it logarithmic.
constexpr float minLogHz = 1000.0f;
// 1000 / (200 / 3) = 15, the mel value at which the two branches meet.
const float minLogMel = minLogHz / fSp;
// Size of one mel step in ln(Hz): 27 steps multiply the frequency by 6.4, so 6400 Hz lies at mel
// 15 + 27 = 42.
const float logStep = std::log(6.4f) / 27.0f;
}  // namespace

float AudioMelSpectrogram::hzToMel(float hz) {
    if (hz >= minLogHz) return minLogMel + std::log(hz / minLogHz) / logStep;
    return hz / fSp;
}

// Inverse of hzToMel. It has to switch branches at the same point, or the band edges would jump
// there: mel 7.5 gives 500 Hz, mel 42 gives 6400 Hz.
float AudioMelSpectrogram::melToHz(float mel) {
    if (mel >= minLogMel) return minLogHz * std::exp((mel - minLogMel) * logStep);
    return fSp * mel;
}

std::vector<float> AudioMelSpectrogram::createHannWindow(int length, bool periodic) {
    if (length <= 0) return {};
    // A symmetric window of one sample would divide by zero; it passes the sample through.
    if (length == 1 && !periodic) return {1.0f};
    // A periodic window leaves out the closing zero, which would be the first sample of its next
    // repetition. Length 4 gives 0, 0.5, 1, 0.5 when periodic and 0, 0.75, 0.75, 0 when symmetric.
    const float d = static_cast<float>(periodic ? length : length - 1);
    std::vector<float> w(static_cast<std::size_t>(length));
    for (int i = 0; i < length; ++i) w[i] = (1.0f - std::cos(static_cast<float>(i) * 6.283185f / d)) * 0.5f;
    return w;
}

std::vector<std::vector<float>> AudioMelSpectrogram::createMelFilterbank(int nFFT, int nMels, int sampleRate,
                                                                         float fMin, float fMax) {
    // A real DFT has nFFT / 2 + 1 distinct bins, from 0 Hz upwards: 257 for 512 points.
    const int bins = nFFT / 2 + 1;
    const float mLo = hzToMel(fMin);
    const float mHi = hzToMel(fMax);
    // nMels triangles need nMels + 2 edge points, spaced evenly in mel and then converted to Hz.
    // Neighbouring bands share them: band m starts at point m, peaks at m + 1 and ends at m + 2.
    std::vector<float> hz(static_cast<std::size_t>(nMels) + 2);
    for (int i = 0; i < nMels + 2; ++i)
        hz[i] = melToHz(mLo + ((mHi - mLo) * static_cast<float>(i)) / static_cast<float>(nMels + 1));
    // Centre frequency of each bin; at 16000 Hz and 512 points the bins are 31.25 Hz apart.
    std::vector<float> f(static_cast<std::size_t>(bins));
    for (int k = 0; k < bins; ++k)
        f[k] = (static_cast<float>(sampleRate) * static_cast<float>(k)) / static_cast<float>(nFFT);

    std::vector<std::vector<float>> fb(static_cast<std::size_t>(nMels), std::vector<float>(bins, 0.0f));
    for (int m = 0; m < nMels; ++m) {
        const float l = hz[m], c = hz[m + 1], r = hz[m + 2];
        // A triangle with base r - l and height 2 / (r - l) has area 1, so wide high bands do not
        // outweigh narrow low ones.
        const float enorm = 2.0f / (r - l);
        for (int k = 0; k < bins; ++k) {
            const float x = f[k];
            // The rising side excludes c, so a bin exactly on the peak takes the falling branch
            // and gets the full enorm. A triangle that falls between two bins leaves its row all
            // zero.
            if (l <= x && x < c)
                fb[m][k] = (enorm * (x - l)) / (c - l);
            else if (c <= x && x <= r)
                fb[m][k] = (enorm * (r - x)) / (r - c);
        }
    }
    return fb;
}

AudioMelSpectrogram::AudioMelSpectrogram(int sampleRate, int nMels, int nFFT, int hopLength, int winLength,
                                         float preemph, int padTo, float logFloor, LogFloorMode logFloorMode,
                                         bool windowPeriodic)
    : sampleRate_(sampleRate),
      nFFT_(nFFT),
      hopLength_(hopLength),
      winLength_(winLength),
      fMax_(static_cast<float>(sampleRate) * 0.5f),
      preemph_(preemph),
      logFloor_(logFloor),
      logFloorMode_(logFloorMode),
      nMels_(nMels),
      padTo_(padTo < 1 ? 1 : padTo),
      windowPeriodic_(windowPeriodic) {
    if (sampleRate < 1) throw std::invalid_argument("AudioMelSpectrogram: sampleRate must be positive");
    if (nFFT < 1) throw std::invalid_argument("AudioMelSpectrogram: nFFT must be positive");
    if (hopLength < 1) throw std::invalid_argument("AudioMelSpectrogram: hopLength must be positive");
    if (nMels < 0) throw std::invalid_argument("AudioMelSpectrogram: nMels must not be negative");
    // A window no longer than nFFT keeps the centring offset in computeFrame non-negative and the
    // windowed samples inside frame_.
    if (winLength < 0 || winLength > nFFT)
        throw std::invalid_argument("AudioMelSpectrogram: winLength must lie in 0 ... nFFT");

    hannWindow_ = createHannWindow(winLength, windowPeriodic);
    melFilterbank_ = createMelFilterbank(nFFT, nMels, sampleRate, fMin_, fMax_);
    const int bins = nFFT / 2 + 1;
    melFilterbankFlat_.assign(std::size_t(nMels) * bins, 0.0f);
    bandStart_.assign(nMels, 0);
    bandEnd_.assign(nMels, 0);
    for (int m = 0; m < nMels; ++m) {
        std::copy(melFilterbank_[m].begin(), melFilterbank_[m].end(), melFilterbankFlat_.begin() + std::size_t(m) * bins);
        // Finds the half-open range of nonzero weights: with weights in bins 3 to 5 the band gets
        // start 3 and end 6. A row without weights keeps last at -1 and gets the empty range 0 to
        // 0.
        int first = bins, last = -1;
        for (int k = 0; k < bins; ++k)
            if (melFilterbank_[m][k] != 0.0f) {
                first = std::min(first, k);
                last = k;
            }
        bandStart_[m] = last < 0 ? 0 : first;
        bandEnd_[m] = last < 0 ? 0 : last + 1;
    }
    fftSetup_ = accel::RealFft::make(static_cast<std::size_t>(nFFT));
    realOut_.assign(bins, 0.0f);
    imagOut_.assign(bins, 0.0f);
    powerSpec_.assign(bins, 0.0f);
    frame_.assign(nFFT, 0.0f);
    melValues_.assign(nMels, 0.0f);
    // Saves a logarithm for each band at or below the floor in clamped mode.
    logOfFloor_ = std::log(logFloor_);
}

AudioMelSpectrogram::~AudioMelSpectrogram() = default;

float AudioMelSpectrogram::logOf(float v) const {
    if (logFloorMode_ == LogFloorMode::additive) return std::log(v + logFloor_);
    return v <= logFloor_ ? logOfFloor_ : std::log(v);
}

void AudioMelSpectrogram::computePowerSpectrumInPlace() {
    // Without an FFT setup powerSpec_ keeps its previous content, which is why compute clears it
    // in that case.
    if (!fftSetup_) return;
    fftSetup_->forward(frame_.data(), realOut_.data(), imagOut_.data());
    accel::squaredMagnitudes(realOut_.data(), imagOut_.data(), powerSpec_.data(), powerSpec_.size());
}

void AudioMelSpectrogram::preEmphasize(std::span<const float> audio, float lastAudioSample, float* padded) const {
    const std::size_t n = audio.size();
    if (n == 0) return;
    // The first sample needs its predecessor from the previous chunk, so that a stream cut into
    // chunks has no step at the seams. With a factor of 0.97 and a previous sample of 0.5, an
    // input of 1, 1 becomes 0.515, 0.03.
    padded[0] = audio[0] - preemph_ * lastAudioSample;
    // y[i] = x[i] - p * x[i-1]
    if (n > 1) accel::multiplyScalarAdd(audio.data(), -preemph_, audio.data() + 1, padded + 1, n - 1);
}

void AudioMelSpectrogram::computeFrame(const float* padded, std::size_t paddedLength, std::size_t frameIndex) {
    // Clearing first provides the zeros around a window shorter than nFFT, and also those after a
    // signal that ends inside the frame.
    accel::clear(frame_.data(), frame_.size());
    // Centres the window in the DFT frame: 400 samples in 512 points start at 56. The same offset
    // is added to the read position, so frame i spans nFFT samples from i * hopLength_.
    const std::size_t offset = static_cast<std::size_t>((nFFT_ - winLength_) / 2);
    const std::size_t start = frameIndex * static_cast<std::size_t>(hopLength_) + offset;
    // Frames wholly past the signal, possible when the caller fixes the frame count, stay silent
    // instead of reading beyond the end.
    if (start < paddedLength) {
        const std::size_t count = std::min(paddedLength - start, static_cast<std::size_t>(winLength_));
        accel::multiply(padded + start, hannWindow_.data(), frame_.data() + offset, count);
    }
    computePowerSpectrumInPlace();
    const float* power = powerSpec_.data();
    const std::size_t bins = powerSpec_.size();
    for (int m = 0; m < nMels_; ++m) {
        const int b = bandStart_[m];
        const float v = accel::dot(melFilterbankFlat_.data() + std::size_t(m) * bins + b, power + b,
                                   static_cast<std::size_t>(bandEnd_[m] - b));
        melValues_[m] = logOf(v);
    }
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlat(std::span<const float> audio, float lastAudioSample) {
    // Signed arithmetic lets the differences below go negative instead of wrapping.
    const long long n = static_cast<long long>(audio.size());
    const long long half = nFFT_ / 2;
    const long long padded = n + 2 * half;
    // One second at 16000 Hz with the default sizes: 16000 + 512 = 16512 padded samples, (16512 -
    // 400) / 160 = 100, plus 1 makes 101 frames.
    const long long frames = (padded - winLength_) / hopLength_ + 1;
    if (frames <= 0 || n == 0) return {std::vector<float>(std::size_t(nMels_), 0.0f), 0, 1};
    // Rounds up to a multiple of padTo_: 101 frames with padTo_ 8 become 104. The added columns
    // keep the 0 they are created with, not the logarithm of the floor.
    const long long total = ((frames - 1) / padTo_ + 1) * padTo_;

    std::vector<float> signal(static_cast<std::size_t>(padded), 0.0f);
    preEmphasize(audio, lastAudioSample, signal.data() + half);

    std::vector<float> out(std::size_t(nMels_) * std::size_t(total), 0.0f);
    for (long long i = 0; i < frames; ++i) {
        computeFrame(signal.data(), signal.size(), static_cast<std::size_t>(i));
        for (int j = 0; j < nMels_; ++j) out[std::size_t(j) * std::size_t(total) + std::size_t(i)] = melValues_[j];
    }
    return {std::move(out), static_cast<int>(frames), static_cast<int>(total)};
}

AudioMelSpectrogram::FlatResult AudioMelSpectrogram::computeFlatTransposed(std::span<const float> audio,
                                                                           float lastAudioSample,
                                                                           PaddingMode paddingMode,
                                                                           std::optional<int> expectedFrameCount) {
    const long long n = static_cast<long long>(audio.size());
    long long natural;
    // Pre-padded input already carries its context, so whole nFFT frames are counted and no margin
    // is added below.
    if (paddingMode == PaddingMode::prePadded)
        natural = std::max(0LL, (n - nFFT_) / hopLength_ + 1);
    else
        natural = (n + 2 * (nFFT_ / 2) - winLength_) / hopLength_ + 1;
    const long long frames = expectedFrameCount ? *expectedFrameCount : natural;
    if (frames <= 0 || n == 0) return {std::vector<float>(std::size_t(nMels_), 0.0f), 0, 1};
    const long long total = ((frames + padTo_ - 1) / padTo_) * padTo_;

    const long long margin = paddingMode == PaddingMode::center ? nFFT_ / 2 : 0;
    std::vector<float> signal(static_cast<std::size_t>(n + 2 * margin), 0.0f);
    // Without pre-emphasis the previous sample has no influence and a plain copy gives the same
    // signal.
    if (preemph_ != 0.0f)
        preEmphasize(audio, lastAudioSample, signal.data() + margin);
    else
        accel::copy(audio.data(), signal.data() + margin, audio.size());

    std::vector<float> out(std::size_t(total) * std::size_t(nMels_), 0.0f);
    for (long long i = 0; i < frames; ++i) {
        computeFrame(signal.data(), signal.size(), static_cast<std::size_t>(i));
        std::copy(melValues_.begin(), melValues_.end(), out.begin() + std::size_t(i) * std::size_t(nMels_));
    }
    return {std::move(out), static_cast<int>(frames), static_cast<int>(total)};
}

AudioMelSpectrogram::NestedResult AudioMelSpectrogram::compute(std::span<const float> audio) {
    const long long n = static_cast<long long>(audio.size());
    const long long frames = (n - winLength_) / hopLength_ + 1;
    if (frames < 1) return {};
    NestedResult result;
    result.mel.assign(1, std::vector<std::vector<float>>(std::size_t(nMels_), std::vector<float>(std::size_t(frames))));
    const std::size_t bins = powerSpec_.size();
    for (long long i = 0; i < frames; ++i) {
        accel::clear(frame_.data(), frame_.size());
        const long long start = i * hopLength_;
        // The last frame can be short: 300 samples with a 400-sample window and a hop of 160 give
        // -100 / 160 = 0, plus 1, so one frame holding 300 samples and zeros.
        const long long count = std::min<long long>(winLength_, n - start);
        if (count > 0) accel::multiply(audio.data() + start, hannWindow_.data(), frame_.data(), std::size_t(count));
        if (fftSetup_)
            computePowerSpectrumInPlace();
        else
            accel::clear(powerSpec_.data(), bins);
        for (int m = 0; m < nMels_; ++m) {
            const float v = accel::dot(melFilterbankFlat_.data() + std::size_t(m) * bins, powerSpec_.data(), bins);
            result.mel[0][std::size_t(m)][std::size_t(i)] = logOf(v);
        }
    }
    result.melLength = static_cast<int>(frames);
    return result;
}

}  // namespace zuruduve
