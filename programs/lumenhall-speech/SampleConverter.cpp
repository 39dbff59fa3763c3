/*
 * Mixes each buffer down to mono, resamples it with soxr when the rates differ, and rounds the
 * result to 16-bit integers. The resampler lives across convert() calls so that buffers join
 * without gaps, which means it holds samples back. flush() must therefore be called at the end of
 * the audio to get the tail. An inputRate_ of 0 means that no conversion has begun.
 */
#include "programs/lumenhall-speech/SampleConverter.hpp"

#include <soxr.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace lumenhall {

struct SampleConverter::Resampler {
    soxr_t handle = nullptr;
    double ratio = 1;
    ~Resampler() {
        if (handle) soxr_delete(handle);
    }
};

namespace {

std::int16_t toInt16(float x) {
    // Clamped first, since a louder sample would not fit 16 bits. 1.0 becomes 32767 and -1.0
    // becomes -32767, so -32768 does not occur.
    float scaled = std::clamp(x, -1.0f, 1.0f) * 32767.0f;
    return static_cast<std::int16_t>(std::lrint(scaled));
}

void appendInt16(std::vector<std::int16_t>& out, const float* samples, std::size_t count) {
    out.reserve(out.size() + count);
    for (std::size_t i = 0; i < count; ++i) out.push_back(toInt16(samples[i]));
}

std::vector<float> downmix(const AudioBuffer& buffer) {
    if (buffer.channels <= 1) return buffer.samples;
    std::size_t frames = buffer.frameCount();
    std::vector<float> mono(frames);
    auto channels = static_cast<std::size_t>(buffer.channels);
    for (std::size_t f = 0; f < frames; ++f) {
        float sum = 0;
        for (std::size_t c = 0; c < channels; ++c) sum += buffer.samples[f * channels + c];
        // The mean, not the sum, keeps full-scale input in range: 0.5 and 0.25 give 0.375.
        mono[f] = sum / static_cast<float>(channels);
    }
    return mono;
}

}  // namespace

SampleConverter::SampleConverter(double outputRate) : outputRate_(outputRate) {}

SampleConverter::~SampleConverter() = default;

std::vector<std::int16_t> SampleConverter::convert(const AudioBuffer& buffer) {
    std::vector<std::int16_t> out;
    if (buffer.channels <= 0) return out;
    // Before the resampler or its output is sized by the rate.
    if (!isPlausibleSampleRate(buffer.sampleRate))
        throw std::runtime_error(implausibleSampleRateMessage("The audio's", buffer.sampleRate));
    if (buffer.sampleRate != inputRate_) {
        // The old conversion's tail goes to the front of the result, ahead of this buffer's
        // samples. For the first buffer there is nothing to drain.
        out = flush();
        inputRate_ = buffer.sampleRate;
        // With equal rates resampler_ stays null, and the samples below are only converted to
        // integers.
        if (inputRate_ != outputRate_) {
            auto r = std::make_unique<Resampler>();
            soxr_error_t error = nullptr;
            soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
            soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
            r->handle = soxr_create(inputRate_, outputRate_, 1, &error, &io, &quality, nullptr);
            if (error || !r->handle) throw std::runtime_error(std::string("resampler: ") + (error ? error : "failed"));
            r->ratio = outputRate_ / inputRate_;
            resampler_ = std::move(r);
        }
    }
    std::vector<float> mono = downmix(buffer);
    if (!resampler_) {
        appendInt16(out, mono.data(), mono.size());
        return out;
    }
    // Sized for the expected output plus some slack: 1024 frames from 48000 to 16000 Hz give 342 +
    // 64 = 406 floats. A fuller output is not lost, as the loop goes on until all input is
    // consumed.
    std::vector<float> converted(static_cast<std::size_t>(std::ceil(static_cast<double>(mono.size()) * resampler_->ratio)) + 64);
    std::size_t consumed = 0;
    while (consumed < mono.size()) {
        std::size_t used = 0, produced = 0;
        soxr_error_t error = soxr_process(resampler_->handle, mono.data() + consumed, mono.size() - consumed, &used,
                                          converted.data(), converted.size(), &produced);
        if (error) throw std::runtime_error(std::string("resampler: ") + error);
        appendInt16(out, converted.data(), produced);
        consumed += used;
        // Without progress on either side the loop would never end.
        if (used == 0 && produced == 0) break;
    }
    return out;
}

std::vector<std::int16_t> SampleConverter::drain() {
    std::vector<std::int16_t> out;
    if (!resampler_) return out;
    std::vector<float> converted(4096);
    for (;;) {
        std::size_t produced = 0;
        // Null input tells soxr that the audio has ended; it then yields its remainder, up to 4096
        // samples a call, until it produces none.
        soxr_error_t error =
            soxr_process(resampler_->handle, nullptr, 0, nullptr, converted.data(), converted.size(), &produced);
        if (error) throw std::runtime_error(std::string("resampler: ") + error);
        if (produced == 0) break;
        appendInt16(out, converted.data(), produced);
    }
    return out;
}

std::vector<std::int16_t> SampleConverter::flush() {
    auto out = drain();
    // A resampler told that its input has ended cannot take more, so the next convert() has to
    // build a new one.
    resampler_.reset();
    inputRate_ = 0;
    return out;
}

}  // namespace lumenhall
