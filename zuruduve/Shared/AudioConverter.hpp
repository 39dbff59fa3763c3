#pragma once
// Turns any audio the library meets (a file, a PCM buffer, a media sample
// buffer or an array at some rate) into mono 32-bit float samples at the
// target format's rate, 16 kHz unless the caller chooses another.
//
// Buffers of one or two channels, arrays and decoded files go through the
// platform converter (soxr's very-high-quality resampler); buffers of three
// or more channels take a manual path: channel average, then linear
// interpolation.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/audio/AudioFormat.hpp"
#include "platform/audio/PcmBuffer.hpp"
#include "platform/audio/SampleBuffer.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/AudioConverterError.hpp"

namespace zuruduve {

class AudioConverter {
public:
    // The sample rates a file's header may claim; outside them (or not a
    // number) the file is refused before decoding.
    static constexpr double minimumFileSampleRate = 1000;
    static constexpr double maximumFileSampleRate = 768000;
    // True for a rate inside those bounds (NaN is not).
    static bool acceptsFileSampleRate(double rate) noexcept;
    // Throws AudioFileError::unsupportedFormat naming the file, its rate and
    // the bounds unless acceptsFileSampleRate(rate). Every reader of a file
    // checks here before it sizes anything by the rate.
    static void requireFileSampleRate(const std::filesystem::path& url, double rate);

    // Absent target: 16000 Hz, 1 channel, deinterleaved 32-bit float.
    explicit AudioConverter(std::optional<platform::audio::AudioFormat> targetFormat = std::nullopt,
                            bool debug = false);
    // Deinterleaved 32-bit float, 1 channel, at `sampleRate`. A rate that is
    // not positive and finite does not fail here; every conversion then fails
    // with failedToCreateConverter.
    explicit AudioConverter(double sampleRate, bool debug = false);

    // The target format; absent only for a converter built with an unusable rate.
    const std::optional<platform::audio::AudioFormat>& targetFormat() const noexcept { return targetFormat_; }
    bool debug() const noexcept { return debug_; }

    // A decoded file at the target rate. Opening failures and a read failure
    // before any samples propagate as platform::audio::AudioFileError; a file
    // in a format the decoder does not know, or with a sample rate outside
    // the range above, fails with conversionFailed carrying that error (which
    // names the file). The result is at most the file's own frame count at
    // its rate, converted to the target rate.
    std::vector<float> resampleAudioFile(const std::filesystem::path& url) const;
    std::vector<float> resampleAudioFilePath(const std::string& path) const;

    std::vector<float> resampleBuffer(const platform::audio::PcmBuffer& buffer) const;
    // Mono samples at `sourceSampleRate` to the target rate.
    std::vector<float> resample(std::span<const float> samples, double sourceSampleRate) const;
    std::vector<float> resampleSampleBuffer(const platform::audio::SampleBuffer& sampleBuffer) const;
    // A PCM buffer in the sample buffer's own format holding a copy of its audio.
    platform::audio::PcmBuffer extractAVAudioPCMBuffer(const platform::audio::SampleBuffer& sampleBuffer) const;

    // Mono samples from one rate to another through the platform converter,
    // whatever the target format is.
    std::vector<float> resampleWithAVAudio(std::span<const float> samples, double sourceRate,
                                           double destinationRate) const;
    // One buffer to `format`; the result is the output's first channel.
    std::vector<float> convertBuffer(const platform::audio::PcmBuffer& buffer,
                                     const platform::audio::AudioFormat& format) const;

    // Internal steps, public for the engines and tests that need them.
    bool isTargetFormat(const platform::audio::AudioFormat& format) const;
    std::vector<float> linearResample(const platform::audio::PcmBuffer& buffer,
                                      const platform::audio::AudioFormat& format) const;
    std::vector<float> extractMonoFloat32(const platform::audio::PcmBuffer& buffer) const;

private:
    const platform::audio::AudioFormat& requireTarget() const;

    AppLogger logger_{"AudioConverter"};
    std::optional<platform::audio::AudioFormat> targetFormat_;
    bool debug_ = false;
};

}  // namespace zuruduve
