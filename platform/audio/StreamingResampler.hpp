#pragma once
// Continuous sample-rate conversion of one channel of float audio, on
// Resampler (soxr's very-high-quality preset), for streams that never end:
// each call appends what is ready to a vector. The filter state carries over
// from one call to the next, so a stream cut into blocks of any size
// converts as if it came in one piece. Output lags input by the filter's
// delay until flush().
#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace platform::audio {

class StreamingResampler {
public:
    // Throws std::invalid_argument when the rates are refused.
    StreamingResampler(double inputRate, double outputRate);
    ~StreamingResampler();
    StreamingResampler(StreamingResampler&&) noexcept;
    StreamingResampler& operator=(StreamingResampler&&) noexcept;
    StreamingResampler(const StreamingResampler&) = delete;
    StreamingResampler& operator=(const StreamingResampler&) = delete;

    double inputRate() const noexcept { return inputRate_; }
    double outputRate() const noexcept { return outputRate_; }
    // Equal rates: samples pass through untouched.
    bool isPassthrough() const noexcept { return inputRate_ == outputRate_; }

    // Converts `input` and appends what is ready to `output`.
    void process(std::span<const float> input, std::vector<float>& output);
    // Ends the stream: appends the samples still held in the filter so that
    // the stream's total output is round(totalInput × outputRate ÷ inputRate).
    // The resampler starts a new stream afterwards.
    void flush(std::vector<float>& output);
    // Forgets everything held and starts a new stream.
    void reset();

    // The whole of `input` converted at once.
    static std::vector<float> convert(std::span<const float> input, double inputRate, double outputRate);

private:
    struct Impl;  // the Resampler, kept out of this header
    void run(const float* input, std::size_t count, std::vector<float>& output);

    double inputRate_;
    double outputRate_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace platform::audio
