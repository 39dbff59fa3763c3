#pragma once
// Streaming sample-rate conversion of deinterleaved float audio with soxr's
// very-high-quality preset. Fed in pieces and then flushed, it yields
// round(inputFrames × outputRate ÷ inputRate) frames in total.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace platform::audio {

class Resampler {
public:
    // nullptr when soxr refuses the rates (not positive and finite, or a
    // ratio it cannot handle) or the channel count is 0.
    static std::unique_ptr<Resampler> make(double inputRate, double outputRate, std::uint32_t channels);
    ~Resampler();
    Resampler(const Resampler&) = delete;
    Resampler& operator=(const Resampler&) = delete;

    double inputRate() const noexcept;
    double outputRate() const noexcept;
    std::uint32_t channelCount() const noexcept;

    // Consumes up to `inputFrames` frames (one pointer per channel) and writes
    // up to `outputCapacity` frames; returns how many of each. Throws
    // std::runtime_error when soxr reports an error. Not callable after flush.
    struct Progress {
        std::size_t consumed = 0;
        std::size_t produced = 0;
    };
    Progress process(const float* const* input, std::size_t inputFrames, float* const* output,
                     std::size_t outputCapacity);
    // After the last input: writes up to `outputCapacity` of the remaining
    // frames; 0 once everything is out.
    std::size_t flush(float* const* output, std::size_t outputCapacity);

    // One-shot mono conversion.
    static std::vector<float> resampleMono(std::span<const float> input, double inputRate, double outputRate);

private:
    struct Impl;
    explicit Resampler(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::audio
