/*
 * Feeds one channel through a Resampler and appends the results to the caller's vector, growing it
 * before each call and trimming it to what was written. With equal rates no Resampler exists, so
 * each method tests isPassthrough() before it touches one. A flush ends by building a fresh
 * Resampler, because a flushed one refuses more input.
 */
#include "platform/audio/StreamingResampler.hpp"

#include <cmath>
#include <stdexcept>

#include "platform/audio/Resampler.hpp"

namespace platform::audio {

struct StreamingResampler::Impl {
    std::unique_ptr<Resampler> resampler;
};

namespace {

// Used by both the constructor and reset(), so a null result from make() becomes an exception in
// either place.
std::unique_ptr<Resampler> makeResampler(double inputRate, double outputRate) {
    auto r = Resampler::make(inputRate, outputRate, 1);
    if (!r) throw std::invalid_argument("sample-rate conversion unavailable for these rates");
    return r;
}

}  // namespace

StreamingResampler::StreamingResampler(double inputRate, double outputRate)
    : inputRate_(inputRate), outputRate_(outputRate), impl_(std::make_unique<Impl>()) {
    // Checked before the passthrough test, as two equal but invalid rates, such as 0 and 0, would
    // otherwise be accepted.
    if (!std::isfinite(inputRate) || !std::isfinite(outputRate) || inputRate <= 0 || outputRate <= 0)
        throw std::invalid_argument("sample rates must be positive and finite");
    if (!isPassthrough()) impl_->resampler = makeResampler(inputRate, outputRate);
}

// Defaulted here, where Impl is complete; unique_ptr cannot delete an incomplete type.
StreamingResampler::~StreamingResampler() = default;
StreamingResampler::StreamingResampler(StreamingResampler&&) noexcept = default;
StreamingResampler& StreamingResampler::operator=(StreamingResampler&&) noexcept = default;

void StreamingResampler::run(const float* input, std::size_t count, std::vector<float>& output) {
    // Each call gets room for a little more than its share of output, so
    // whatever soxr could not hand over last time drains a bit every call.
    const double ratio = outputRate_ / inputRate_;
    std::size_t remaining = count;
    while (remaining > 0) {
        // For 480 samples from 48000 to 16000 Hz this is 160 + 64 = 224 places.
        const std::size_t room = static_cast<std::size_t>(std::ceil(double(remaining) * ratio)) + 64;
        const std::size_t start = output.size();
        output.resize(start + room);
        const float* in[1] = {input};
        float* out[1] = {output.data() + start};
        const auto progress = impl_->resampler->process(in, remaining, out, room);
        // Cut back to the samples written, so no filler from the resize stays between two blocks.
        output.resize(start + progress.produced);
        input += progress.consumed;
        remaining -= progress.consumed;
        // No progress in either direction would repeat forever, so the loop ends.
        if (progress.consumed == 0 && progress.produced == 0) break;
    }
}

void StreamingResampler::process(std::span<const float> input, std::vector<float>& output) {
    if (input.empty()) return;
    if (isPassthrough()) {
        output.insert(output.end(), input.begin(), input.end());
        return;
    }
    run(input.data(), input.size(), output);
}

void StreamingResampler::flush(std::vector<float>& output) {
    if (isPassthrough()) return;
    // The resampler pins the stream's total length, whatever the cuts were.
    for (;;) {
        const std::size_t start = output.size();
        // Each round offers 4096 places, so a 0 from the resampler means that the stream is
        // complete.
        output.resize(start + 4096);
        float* out[1] = {output.data() + start};
        const std::size_t made = impl_->resampler->flush(out, 4096);
        output.resize(start + made);
        if (made == 0) break;
    }
    reset();
}

// The filter state and frame counts go with the old Resampler; samples not yet flushed are
// dropped.
void StreamingResampler::reset() {
    if (!isPassthrough()) impl_->resampler = makeResampler(inputRate_, outputRate_);
}

std::vector<float> StreamingResampler::convert(std::span<const float> input, double inputRate, double outputRate) {
    StreamingResampler resampler(inputRate, outputRate);
    std::vector<float> output;
    // Reserves about the final length, to spare reallocations while the blocks are appended.
    output.reserve(static_cast<std::size_t>(double(input.size()) * outputRate / inputRate) + 64);
    resampler.process(input, output);
    resampler.flush(output);
    return output;
}

}  // namespace platform::audio
