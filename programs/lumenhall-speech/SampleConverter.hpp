#pragma once
// Turns microphone buffers of any rate and channel count into the mono
// 16-bit samples a recogniser takes, continuously across buffers.
#include <cstdint>
#include <memory>
#include <vector>

#include "programs/lumenhall-speech/AudioBuffer.hpp"

namespace lumenhall {

class SampleConverter {
public:
    explicit SampleConverter(double outputRate);
    ~SampleConverter();
    SampleConverter(const SampleConverter&) = delete;
    SampleConverter& operator=(const SampleConverter&) = delete;

    // The first buffer fixes the input rate; a later buffer at another rate
    // starts a new conversion after draining the old one.
    std::vector<std::int16_t> convert(const AudioBuffer& buffer);
    // What the resampler still holds, at the end of the audio.
    std::vector<std::int16_t> flush();

    double outputRate() const { return outputRate_; }

private:
    struct Resampler;
    std::vector<std::int16_t> drain();

    double outputRate_;
    double inputRate_ = 0;
    std::unique_ptr<Resampler> resampler_;  // none while rates match
};

}  // namespace lumenhall
