#pragma once
// The log-mel front end of the Cohere encoder: pre-emphasis, zero padding of
// nFFT/2 on both sides, a symmetric Hann window centred in the FFT, the
// unscaled spectral magnitude raised to a power, a Slaney filter bank, a
// natural logarithm with a guard and per-bin normalisation (N - 1 form) over
// the frames that carry audio. Immutable after construction; compute() may be
// called from several threads at once.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "platform/system/Error.hpp"

namespace platform::accel {
class RealFft;
}

namespace zuruduve {

class CohereMelSpectrogram {
public:
    struct Config {
        int sampleRate;   // Hz; places the mel filters only
        int winLength;    // analysis window, samples
        int hopLength;    // samples between frame starts, at least 1
        int nMels;        // mel bins (rows of the output)
        float fMin;       // lower edge of the filter bank, Hz
        float fMax;       // upper edge of the filter bank, Hz
        float preemph;    // 0 switches pre-emphasis off
        float magPower;   // exponent of each spectral magnitude
        float logZeroGuard;
        float cmvnEpsilon;  // added to each bin's standard deviation
    };

    struct Output {
        std::vector<std::vector<float>> mel;  // nMels rows of one value per frame
        int validFrames = 0;                  // leading frames from the audio; later frames are 0
    };

    struct FittedFeatures {
        std::vector<std::vector<float>> mel;
        int featureLength = 0;
    };

    // A configuration the front end cannot run with.
    class ConfigurationError : public Error {
    public:
        using Error::Error;
    };

    // Throws ConfigurationError for a hopLength below 1, a negative nMels or
    // winLength, or an FFT that cannot be prepared ("vDSP.FFT setup failed
    // for n=<nFFT>").
    explicit CohereMelSpectrogram(const Config& config);
    ~CohereMelSpectrogram();
    CohereMelSpectrogram(CohereMelSpectrogram&&) noexcept;
    CohereMelSpectrogram& operator=(CohereMelSpectrogram&&) noexcept;

    const Config& config() const noexcept { return config_; }
    // The smallest power of two not below winLength (1 for 0 or 1).
    int nFFT() const noexcept { return nFFT_; }
    const std::vector<float>& paddedWindow() const noexcept { return paddedWindow_; }
    // nMels rows of nFFT/2 + 1 weights.
    const std::vector<std::vector<float>>& melFilter() const noexcept { return melFilter_; }

    Output compute(std::span<const float> audio) const;
    // max(samples, 0) / hopLength: the validFrames compute() reports.
    int validFrameCount(std::int64_t samples) const noexcept;

    // The matrix cut or zero-extended to `fixedFrames` columns (taken from
    // the first row's width), and min(validFrames, fixedFrames). A matrix
    // without rows comes back unchanged with featureLength 0.
    static FittedFeatures padOrTruncate(std::vector<std::vector<float>> mel, int validFrames, int fixedFrames);

private:
    static std::vector<std::vector<float>> slaneyMelFilter(int sampleRate, int nFFT, int nMels, float fMin, float fMax);

    Config config_;
    int nFFT_ = 1;
    std::vector<float> paddedWindow_;
    std::vector<std::vector<float>> melFilter_;
    // Nonzero span [bandStart_, bandEnd_) of each filter row, so a frame
    // touches only those bins.
    std::vector<std::size_t> bandStart_, bandEnd_;
    std::unique_ptr<platform::accel::RealFft> fftSetup_;
};

}  // namespace zuruduve
