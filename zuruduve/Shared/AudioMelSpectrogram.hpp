#pragma once
// The configurable log-mel front end of the streaming recognisers and
// diarizers: pre-emphasis, Hann-windowed frames zero-padded into an nFFT-point
// DFT, the power spectrum, a Slaney-scale triangular filterbank with area
// normalisation, and a natural logarithm with a floor. The models consume
// the output directly, so every constant here is part of their contract.
//
// An instance is not safe for concurrent use: all operations share its
// scratch buffers. After construction a frame allocates nothing.
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace platform::accel {
class RealFft;
}

namespace zuruduve {

class AudioMelSpectrogram {
public:
    enum class PaddingMode { center, prePadded };
    enum class LogFloorMode {
        additive,  // ln(x + floor)
        clamped,   // ln(max(x, floor))
    };
    static constexpr float defaultPreemph = 0.97f;

    struct FlatResult {
        std::vector<float> mel;
        int melLength = 0;  // frames computed
        int numFrames = 0;  // frames in the layout (melLength raised to a multiple of padTo)
    };
    struct NestedResult {
        std::vector<std::vector<std::vector<float>>> mel;  // [batch][band][frame], batch of 1
        int melLength = 0;
    };

    // Throws std::invalid_argument for a sample rate or nFFT below 1, a
    // hopLength below 1, a negative nMels, or a winLength outside 0 ... nFFT.
    explicit AudioMelSpectrogram(int sampleRate = 16000, int nMels = 128, int nFFT = 512, int hopLength = 160,
                                 int winLength = 400, float preemph = defaultPreemph, int padTo = 1,
                                 float logFloor = 0x1p-24f, LogFloorMode logFloorMode = LogFloorMode::additive,
                                 bool windowPeriodic = false);
    ~AudioMelSpectrogram();
    AudioMelSpectrogram(const AudioMelSpectrogram&) = delete;
    AudioMelSpectrogram& operator=(const AudioMelSpectrogram&) = delete;

    // Mel-major [band][frame] (nMels × numFrames), centred framing.
    // `lastAudioSample` is the raw sample that preceded `audio` in the stream
    // (0 for its first chunk); the pre-emphasis of the first sample uses it.
    FlatResult computeFlat(std::span<const float> audio, float lastAudioSample = 0.0f);
    // Frame-major [frame][band] (numFrames × nMels). `expectedFrameCount`
    // fixes the frame count: extra frames are silent (ln of the floor), fewer
    // drop the trailing frames.
    FlatResult computeFlatTransposed(std::span<const float> audio, float lastAudioSample, PaddingMode paddingMode,
                                     std::optional<int> expectedFrameCount = std::nullopt);
    FlatResult computeFlatTransposed(std::span<const float> audio, float lastAudioSample = 0.0f) {
        return computeFlatTransposed(audio, lastAudioSample, PaddingMode::center, std::nullopt);
    }
    // The older layout: uncentred frames, no pre-emphasis, no padTo.
    NestedResult compute(std::span<const float> audio);

    std::vector<std::vector<float>> getFilterbank() const { return melFilterbank_; }
    std::vector<float> getHannWindow() const { return hannWindow_; }
    int nFFT() const noexcept { return nFFT_; }
    int hopLength() const noexcept { return hopLength_; }
    int winLength() const noexcept { return winLength_; }

    static std::vector<float> createHannWindow(int length, bool periodic);
    static std::vector<std::vector<float>> createMelFilterbank(int nFFT, int nMels, int sampleRate, float fMin,
                                                               float fMax);
    static float hzToMel(float hz);
    static float melToHz(float mel);

private:
    // Pre-emphasis (or a plain copy) of `audio` into `padded` at `offset`.
    void preEmphasize(std::span<const float> audio, float lastAudioSample, float* padded) const;
    // Frame i of the padded signal through window, DFT, power and mel bands
    // into melValues_ (logarithms).
    void computeFrame(const float* padded, std::size_t paddedLength, std::size_t frameIndex);
    void computePowerSpectrumInPlace();
    float logOf(float v) const;

    int sampleRate_;
    int nFFT_;
    int hopLength_;
    int winLength_;
    float fMin_ = 0.0f;
    float fMax_;
    float preemph_;
    float logFloor_;
    LogFloorMode logFloorMode_;
    float padValue_ = 0.0f;
    int nMels_;
    int padTo_;
    bool windowPeriodic_;

    std::vector<float> hannWindow_;
    std::vector<std::vector<float>> melFilterbank_;
    std::vector<float> melFilterbankFlat_;
    // Nonzero span of each band's row, so a frame touches only those bins.
    std::vector<int> bandStart_;
    std::vector<int> bandEnd_;
    std::unique_ptr<platform::accel::RealFft> fftSetup_;
    std::vector<float> realOut_;
    std::vector<float> imagOut_;
    std::vector<float> powerSpec_;
    std::vector<float> frame_;
    std::vector<float> melValues_;
    float logOfFloor_;
};

}  // namespace zuruduve
