#pragma once
// Acoustic echo cancellation with webrtc-audio-processing: the far-end
// reference (what the loudspeaker plays) and the near-end capture (what the
// microphone hears) go in as aligned 10 ms frames, and the capture comes out
// with the loudspeaker's echo removed. Not thread-safe: one worker feeds both.
#include <cstddef>
#include <memory>
#include <span>

namespace platform::audio {

class EchoCanceller {
public:
    // 8000, 16000, 32000 or 48000 Hz, mono. Throws std::invalid_argument for
    // other rates and std::runtime_error when the processor cannot be made.
    explicit EchoCanceller(int sampleRate = 16000);
    ~EchoCanceller();
    EchoCanceller(const EchoCanceller&) = delete;
    EchoCanceller& operator=(const EchoCanceller&) = delete;

    int sampleRate() const noexcept { return sampleRate_; }
    // Samples in one 10 ms frame.
    std::size_t frameLength() const noexcept { return frameLength_; }

    // Seconds from a reference frame's analysis to the capture frame that
    // holds its echo, as far as the device knows; the canceller also
    // estimates the delay itself.
    void setStreamDelay(double seconds) noexcept;
    // One frame of the far end, before the capture frame it may echo in.
    void analyzeRender(std::span<const float> frame);
    // One frame of the near end, echo removed in place.
    void processCapture(std::span<float> frame);

private:
    struct Processor;
    std::unique_ptr<Processor> processor_;
    int sampleRate_;
    std::size_t frameLength_;
    int delayMs_ = 0;
};

}  // namespace platform::audio
