#include "platform/audio/StreamingResampler.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace platform::audio {

struct StreamingResampler::Soxr {
    soxr_t handle = nullptr;
    ~Soxr() {
        if (handle != nullptr) soxr_delete(handle);
    }
};

namespace {

soxr_t makeSoxr(double inputRate, double outputRate) {
    soxr_error_t error = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
    soxr_t handle = soxr_create(inputRate, outputRate, 1, &error, &io, &quality, nullptr);
    if (error != nullptr || handle == nullptr) {
        if (handle != nullptr) soxr_delete(handle);
        throw std::invalid_argument(std::string("sample-rate conversion unavailable: ") +
                                    (error != nullptr ? error : "unknown error"));
    }
    return handle;
}

}  // namespace

StreamingResampler::StreamingResampler(double inputRate, double outputRate)
    : inputRate_(inputRate), outputRate_(outputRate), soxr_(std::make_unique<Soxr>()) {
    if (!std::isfinite(inputRate) || !std::isfinite(outputRate) || inputRate <= 0 || outputRate <= 0)
        throw std::invalid_argument("sample rates must be positive and finite");
    if (!isPassthrough()) soxr_->handle = makeSoxr(inputRate, outputRate);
}

StreamingResampler::~StreamingResampler() = default;
StreamingResampler::StreamingResampler(StreamingResampler&&) noexcept = default;
StreamingResampler& StreamingResampler::operator=(StreamingResampler&&) noexcept = default;

void StreamingResampler::run(const float* input, std::size_t count, std::vector<float>& output) {
    // soxr takes all the input it is given; the output it cannot hand over
    // for lack of room waits for the next call, so keep asking until a call
    // leaves room unused. A null input pointer would mean "end of stream":
    // a plain drain passes a valid pointer with no samples.
    static const float none = 0.0f;
    const float* in = input != nullptr ? input : &none;
    std::size_t remaining = count;
    const double ratio = outputRate_ / inputRate_;
    for (;;) {
        const std::size_t room = static_cast<std::size_t>(std::ceil(double(remaining) * ratio)) + 64;
        const std::size_t start = output.size();
        output.resize(start + room);
        std::size_t taken = 0;
        std::size_t made = 0;
        soxr_error_t error = soxr_process(soxr_->handle, in, remaining, &taken, output.data() + start, room, &made);
        output.resize(start + made);
        if (error != nullptr) throw std::runtime_error(std::string("sample-rate conversion failed: ") + error);
        consumed_ += taken;
        produced_ += made;
        in += taken;
        remaining -= taken;
        if (remaining == 0 && made < room) return;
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
    // The total is pinned so that it never depends on how the input was cut.
    const auto target = static_cast<unsigned long long>(std::llround(double(consumed_) * outputRate_ / inputRate_));
    while (produced_ < target) {
        const std::size_t room = static_cast<std::size_t>(target - produced_);
        const std::size_t start = output.size();
        output.resize(start + room);
        std::size_t made = 0;
        soxr_error_t error = soxr_process(soxr_->handle, nullptr, 0, nullptr, output.data() + start, room, &made);
        if (error != nullptr) {
            output.resize(start);
            throw std::runtime_error(std::string("sample-rate conversion failed: ") + error);
        }
        if (made == 0) {
            // soxr came up short of the pinned length: the rest is silence.
            std::fill(output.begin() + static_cast<std::ptrdiff_t>(start), output.end(), 0.0f);
            made = room;
        }
        output.resize(start + made);
        produced_ += made;
    }
    reset();
}

void StreamingResampler::reset() {
    consumed_ = 0;
    produced_ = 0;
    if (isPassthrough()) return;
    soxr_error_t error = soxr_clear(soxr_->handle);
    if (error != nullptr) throw std::runtime_error(std::string("sample-rate conversion failed: ") + error);
}

std::vector<float> StreamingResampler::convert(std::span<const float> input, double inputRate, double outputRate) {
    StreamingResampler resampler(inputRate, outputRate);
    std::vector<float> output;
    output.reserve(static_cast<std::size_t>(double(input.size()) * outputRate / inputRate) + 64);
    resampler.process(input, output);
    resampler.flush(output);
    return output;
}

}  // namespace platform::audio
