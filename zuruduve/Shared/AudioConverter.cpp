/*
 * Turns files, PCM buffers, sample buffers and plain arrays into mono float samples at the target
 * rate. Files are decoded block by block, each block is reduced to mono at the file's own rate,
 * and one resampler carries its state across the blocks until it is drained. The in-memory inputs
 * mostly meet in convertBuffer, which averages and interpolates by hand for three or more channels
 * and otherwise runs the platform converter. Failures leave as AudioConverterError, except for
 * file errors that are passed through unchanged.
 */
#include "zuruduve/Shared/AudioConverter.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "platform/audio/AudioFile.hpp"
#include "platform/audio/FormatConverter.hpp"
#include "platform/system/NumberFormat.hpp"

namespace zuruduve {

using platform::audio::AudioFile;
using platform::audio::AudioFileError;
using platform::audio::AudioFormat;
using platform::audio::CommonFormat;
using platform::audio::ConverterInputStatus;
using platform::audio::ConverterOutputStatus;
using platform::audio::FormatConverter;
using platform::audio::PcmBuffer;
using platform::audio::SampleBuffer;
using platform::system::formatDouble;

namespace {

// The size in frames of the small output buffer that is reused for each draining pass.
constexpr std::uint32_t drainFrames = 4096;
// Decoding blocks are one second of audio; a header claiming an absurd rate
// must not make one block a huge allocation.
constexpr std::int64_t maxBlockFrames = 1 << 20;
// Reserve no more than this ahead for a file's claimed length (over an hour
// at 16 kHz): a header may claim far more than the file holds, and longer
// recordings grow the array as they decode.
constexpr std::int64_t maxReserveFrames = std::int64_t(1) << 26;

// Hands the buffer to the converter once, then reports the end of the stream.
// The converter may call it from a thread of its own, hence the lock.
class OnceInput {
public:
    // Keeps only a reference, so the buffer must outlive every convert call that uses this input.
    explicit OnceInput(const PcmBuffer& buffer) : buffer_(buffer) {}
    // The requested frame count is ignored: the whole buffer goes out on the first call, whatever
    // its size.
    const PcmBuffer* operator()(std::uint32_t, ConverterInputStatus& status) {
        std::lock_guard lock(mutex_);
        if (used_) {
            status = ConverterInputStatus::endOfStream;
            return nullptr;
        }
        used_ = true;
        status = ConverterInputStatus::haveData;
        return &buffer_;
    }

private:
    const PcmBuffer& buffer_;
    std::mutex mutex_;
    bool used_ = false;
};

// Appends rather than replaces, so successive converter passes build up one result. A buffer with
// no float channel data or no frames adds nothing and raises no error.
void appendFirstChannel(const PcmBuffer& buffer, std::vector<float>& out) {
    const float* const* data = buffer.floatChannelData();
    if (data == nullptr || buffer.frameLength() == 0) return;
    out.insert(out.end(), data[0], data[0] + buffer.frameLength());
}

// One platform converter from mono float at one rate to another, fed block
// after block of a recording and drained at its end.
class MonoStreamResampler {
public:
    // Either rate being unusable fails here, before any audio is fed. The output buffer is made
    // once and reused by each pass, so its samples must be copied out before the next convert
    // call.
    MonoStreamResampler(double from, double to) {
        auto source = AudioFormat::standard(from, 1);
        auto destination = AudioFormat::standard(to, 1);
        if (!source || !destination) throw AudioConverterError::failedToCreateSourceFormat();
        source_ = *source;
        converter_ = FormatConverter::make(*source, *destination);
        if (!converter_) throw AudioConverterError::failedToCreateConverter();
        auto out = PcmBuffer::make(*destination, drainFrames);
        if (!out) throw AudioConverterError::failedToCreateBuffer();
        output_.emplace(std::move(*out));
    }

    // Converts one block and appends whatever output is ready, which may lag behind the input. The
    // pulled pointer refers to the local input buffer, so run has to be done with it before this
    // returns.
    void feed(std::vector<float>&& block, std::vector<float>& result) {
        if (block.empty()) return;
        auto input = PcmBuffer::adopting(*source_, std::move(block));
        if (!input) throw AudioConverterError::failedToCreateBuffer();
        bool handedOver = false;
        run(result, [&](ConverterInputStatus& status) -> const PcmBuffer* {
            if (handedOver) {
                // Reporting no data for now, rather than the end of the stream, lets the converter
                // keep its state for the next block. An end here would close the stream after the
                // first block.
                status = ConverterInputStatus::noDataNow;
                return nullptr;
            }
            handedOver = true;
            status = ConverterInputStatus::haveData;
            return &*input;
        });
    }

    // Call this once, after the last feed: signalling the end makes the converter give up the
    // samples it still holds. Without it the tail of the recording would be missing.
    void finish(std::vector<float>& result) {
        run(result, [](ConverterInputStatus& status) -> const PcmBuffer* {
            status = ConverterInputStatus::endOfStream;
            return nullptr;
        });
    }

private:
    // Repeats convert while it reports haveData, appending each pass to the result. The pull
    // callback decides what happens when input runs out: a pause between blocks for feed, the end
    // for finish.
    template <class Pull>
    void run(std::vector<float>& result, Pull pull) {
        FormatConverter::InputBlock input = [&pull](std::uint32_t, ConverterInputStatus& status) { return pull(status); };
        for (;;) {
            std::exception_ptr error;
            const ConverterOutputStatus status = converter_->convert(*output_, error, input);
            if (status == ConverterOutputStatus::error) throw AudioConverterError::conversionFailed(error);
            appendFirstChannel(*output_, result);
            if (status != ConverterOutputStatus::haveData) return;  // ran dry, or the end
        }
    }

    // Kept because each fed block is wrapped in a buffer of this format.
    std::optional<AudioFormat> source_;
    // Lives as long as the resampler, so block boundaries leave no seams in the output.
    std::unique_ptr<FormatConverter> converter_;
    std::optional<PcmBuffer> output_;
};

}  // namespace

AudioConverter::AudioConverter(std::optional<AudioFormat> targetFormat, bool debug)
    : targetFormat_(targetFormat ? targetFormat : AudioFormat::standard(16000, 1)), debug_(debug) {}

AudioConverter::AudioConverter(double sampleRate, bool debug)
    : targetFormat_(AudioFormat::standard(sampleRate, 1)), debug_(debug) {}

// Turns an absent target, left by an unusable rate in the constructor, into an exception at the
// point of use.
const AudioFormat& AudioConverter::requireTarget() const {
    if (!targetFormat_) throw AudioConverterError::failedToCreateConverter();
    return *targetFormat_;
}

// All four properties must match before samples can be used unconverted. For example, 16 kHz
// stereo float differs from the default target in channel count alone and still needs conversion.
bool AudioConverter::isTargetFormat(const AudioFormat& format) const {
    if (!targetFormat_) return false;
    return format.sampleRate() == targetFormat_->sampleRate() &&
           format.channelCount() == targetFormat_->channelCount() &&
           format.commonFormat() == targetFormat_->commonFormat() &&
           format.isInterleaved() == targetFormat_->isInterleaved();
}

std::vector<float> AudioConverter::resampleAudioFilePath(const std::string& path) const {
    return resampleAudioFile(std::filesystem::path(path));
}

// Both bounds are inclusive, so 1000 and 768000 pass while 999 does not.
bool AudioConverter::acceptsFileSampleRate(double rate) noexcept {
    return rate >= minimumFileSampleRate && rate <= maximumFileSampleRate;
}

void AudioConverter::requireFileSampleRate(const std::filesystem::path& url, double rate) {
    if (acceptsFileSampleRate(rate)) return;
    throw AudioFileError::unsupportedFormat(url.string(), "a sample rate of " + formatDouble(rate) + " Hz is outside " +
                                                              formatDouble(minimumFileSampleRate) + " to " +
                                                              formatDouble(maximumFileSampleRate) + " Hz");
}

// Opens the file, checks its rate, then decodes, mixes to mono and resamples one block at a time.
// Only the mono output grows with the recording; the decoding buffer keeps a fixed size.
std::vector<float> AudioConverter::resampleAudioFile(const std::filesystem::path& url) const {
    const AudioFormat& target = requireTarget();
    // The optional lets the file be opened inside the try block and still be used after it.
    std::optional<AudioFile> opened;
    try {
        opened.emplace(url);
    } catch (const AudioFileError& e) {
        // Only an unknown format is wrapped as a conversion failure; other opening errors, such as
        // those of the file itself, keep their own type for the caller.
        if (e.kind() == AudioFileError::Kind::unsupportedFormat)
            throw AudioConverterError::conversionFailed(std::current_exception());
        throw;
    }
    AudioFile& file = *opened;
    const AudioFormat processing = file.processingFormat();
    // A header's rate is believed only inside the range recordings use:
    // converting a 1 Hz header to 16 kHz would ask for 16000 times the samples.
    try {
        requireFileSampleRate(url, processing.sampleRate());
    } catch (const AudioFileError&) {
        // Wrapped like an unknown format above, so both kinds of refused file reach the caller as
        // conversionFailed.
        throw AudioConverterError::conversionFailed(std::current_exception());
    }
    // The range check above has to come first: it bounds the rate, so this cast cannot overflow or
    // meet a NaN.
    const std::int64_t wholeRate = static_cast<std::int64_t>(std::trunc(processing.sampleRate()));
    const std::int64_t length = file.length();
    const bool changeRate = processing.sampleRate() != target.sampleRate();

    // The rate changes once, over the whole recording: one resampler runs
    // across all blocks, so the result is what converting the complete mono
    // recording gives, without holding it at the source rate as well.
    std::optional<MonoStreamResampler> resampler;
    if (changeRate) resampler.emplace(processing.sampleRate(), target.sampleRate());

    std::vector<float> samples;
    // Reserving only saves reallocations. With 480000 frames at 48 kHz going to 16 kHz, expected
    // is 480000 * 16000 / 48000 = 160000 samples.
    if (file.isLengthKnown() && length > 0) {
        const double expected = changeRate ? std::ceil(double(length) * target.sampleRate() / processing.sampleRate())
                                           : double(length);
        // The limit is applied while the value is still a double, so a huge claimed length never
        // reaches the integer cast.
        samples.reserve(static_cast<std::size_t>(std::min(expected, double(maxReserveFrames))));
    }

    // Low rates use the floor of 4096 frames: 1000 Hz gives 4096, while 48000 Hz gives 48000.
    const std::int64_t block = std::min(std::max<std::int64_t>(4096, wholeRate), maxBlockFrames);
    auto buffer = PcmBuffer::make(processing, static_cast<std::uint32_t>(block));
    if (!buffer) throw AudioConverterError::failedToCreateBuffer();

    std::int64_t collected = 0;
    while (file.framePosition() < length) {
        // The last read is cut to what remains: 100000 frames in blocks of 48000 are read as
        // 48000, 48000 and 4000.
        const std::int64_t frames = std::min(length - file.framePosition(), block);
        try {
            file.read(*buffer, static_cast<std::uint32_t>(frames));
        } catch (const AudioFileError& e) {
            // With no audio collected there is nothing to salvage, so the read error goes to the
            // caller unchanged.
            if (collected == 0) throw;
            // The file is taken to end here, as a truncated recording would.
            logger_.warning("Stopped decoding " + url.string() + " after " + std::to_string(file.framePosition()) +
                            " frames: " + e.what() + "; using the audio decoded so far");
            break;
        }
        // An empty read ends the loop even short of the claimed length; otherwise a position that
        // stops advancing would keep it spinning.
        if (buffer->frameLength() == 0) break;
        std::vector<float> mono = extractMonoFloat32(*buffer);
        // Counted at the source rate, and before feed, which moves the samples out of the vector.
        collected += static_cast<std::int64_t>(mono.size());
        if (resampler)
            resampler->feed(std::move(mono), samples);
        else
            samples.insert(samples.end(), mono.begin(), mono.end());
    }

    // A file without audio gives an empty result rather than an error, and the debug ratio below
    // never divides by zero.
    if (collected == 0) return {};
    if (resampler) {
        resampler->finish(samples);
        if (debug_) {
            logger_.debug("Audio conversion: " + std::to_string(collected) + " samples → " +
                          std::to_string(samples.size()) + " samples, ratio: " +
                          formatDouble(static_cast<double>(samples.size()) / static_cast<double>(collected)));
        }
    }
    return samples;
}

// A buffer already in the target format is copied without touching the converter, so its samples
// come back unchanged.
std::vector<float> AudioConverter::resampleBuffer(const PcmBuffer& buffer) const {
    const AudioFormat& target = requireTarget();
    if (isTargetFormat(buffer.format())) {
        std::vector<float> out;
        appendFirstChannel(buffer, out);
        return out;
    }
    return convertBuffer(buffer, target);
}

// The audio is copied into a PCM buffer first and then always goes through convertBuffer, even
// when the formats already match.
std::vector<float> AudioConverter::resampleSampleBuffer(const SampleBuffer& sampleBuffer) const {
    const AudioFormat& target = requireTarget();
    PcmBuffer buffer = extractAVAudioPCMBuffer(sampleBuffer);
    return convertBuffer(buffer, target);
}

// Converts a complete buffer in one large pass followed by small draining passes. With three or
// more channels only the rate of the requested format is used, and the result is mono.
std::vector<float> AudioConverter::convertBuffer(const PcmBuffer& buffer, const AudioFormat& format) const {
    if (buffer.format().channelCount() >= 3) return linearResample(buffer, format);

    auto converter = FormatConverter::make(buffer.format(), format);
    if (!converter) throw AudioConverterError::failedToCreateConverter();

    const double ratio = format.sampleRate() / buffer.format().sampleRate();
    // Rounded up so that a partial frame still has room: 1000 frames from 48 kHz to 16 kHz come to
    // 333.3, giving a capacity of 334.
    const double wanted = std::ceil(ratio * static_cast<double>(buffer.frameLength()));
    // The comparison is negated so that NaN is refused along with counts too large for 32 bits,
    // before the cast.
    if (!(wanted <= double(std::numeric_limits<std::uint32_t>::max()))) throw AudioConverterError::failedToCreateBuffer();
    const auto capacity = static_cast<std::uint32_t>(wanted);

    // One OnceInput serves the first pass and the draining passes. A new one for draining would
    // feed the same audio a second time.
    OnceInput once(buffer);
    FormatConverter::InputBlock input = [&once](std::uint32_t frames, ConverterInputStatus& status) {
        return once(frames, status);
    };

    auto first = PcmBuffer::make(format, capacity);
    if (!first) throw AudioConverterError::failedToCreateBuffer();
    std::exception_ptr error;
    if (converter->convert(*first, error, input) == ConverterOutputStatus::error)
        throw AudioConverterError::conversionFailed(error);

    std::vector<float> result;
    const bool monoFloat = format.commonFormat() == CommonFormat::pcmFormatFloat32 && format.channelCount() == 1;
    if (monoFloat) {
        // The first pass's storage becomes the result, reserved at the full capacity.
        result = first->releaseMonoFloatSamples();
    } else {
        // Other target formats take the copying path, which keeps the first channel only.
        result.reserve(capacity);
        appendFirstChannel(*first, result);
    }
    // Frees the large buffer before the drain buffer is allocated.
    first.reset();

    auto drain = PcmBuffer::make(format, drainFrames);
    if (!drain) throw AudioConverterError::failedToCreateBuffer();
    // The input now reports the end of the stream, so these passes collect output that the first
    // one did not deliver, up to 4096 frames at a time, until the converter says it has finished.
    for (;;) {
        ConverterOutputStatus status = converter->convert(*drain, error, input);
        if (status == ConverterOutputStatus::error) throw AudioConverterError::conversionFailed(error);
        appendFirstChannel(*drain, result);
        if (status == ConverterOutputStatus::endOfStream) break;
    }

    if (debug_) {
        logger_.debug("Audio conversion: " + std::to_string(buffer.frameLength()) + " samples → " +
                      std::to_string(result.size()) + " samples, ratio: " +
                      formatDouble(static_cast<double>(result.size()) / static_cast<double>(buffer.frameLength())));
    }
    return result;
}

// Averages the channels into one, then interpolates linearly between neighbouring samples when the
// rates differ. It needs float channel data and throws without it.
std::vector<float> AudioConverter::linearResample(const PcmBuffer& buffer, const AudioFormat& format) const {
    const float* const* data = buffer.floatChannelData();
    if (data == nullptr) throw AudioConverterError::failedToCreateBuffer();
    const std::uint32_t channels = buffer.format().channelCount();
    const std::size_t n = buffer.frameLength();
    const bool interleaved = buffer.format().isInterleaved();

    std::vector<float> mono(n, 0.0f);
    // Weighting each channel equally keeps the mix within the input's range: four channels of 0.4,
    // 0.4, 0 and 0 give 0.25 * 0.8 = 0.2.
    const float scale = 1.0f / static_cast<float>(channels);
    for (std::size_t i = 0; i < n; ++i) {
        float s = 0.0f;
        if (interleaved) {
            // Interleaved audio sits in a single array, with channel c of frame i at i * channels
            // + c; otherwise each channel has an array of its own.
            const float* frame = data[0] + i * channels;
            for (std::uint32_t c = 0; c < channels; ++c) s += frame[c];
        } else {
            for (std::uint32_t c = 0; c < channels; ++c) s += data[c][i];
        }
        mono[i] = scale * s;
    }

    const double sourceRate = buffer.format().sampleRate();
    const double destinationRate = format.sampleRate();
    if (sourceRate == destinationRate) return mono;

    // The distance in source samples between two output samples: 48 kHz to 16 kHz gives 3, and 8
    // kHz to 16 kHz gives 0.5.
    const double step = sourceRate / destinationRate;
    // Rounded down so that output positions stay inside the source: 10 samples with a step of 3
    // give 3 outputs, at positions 0, 3 and 6.
    const double count = std::trunc(static_cast<double>(n) / step);
    if (!(count <= double(std::numeric_limits<std::uint32_t>::max()))) throw AudioConverterError::failedToCreateBuffer();
    std::vector<float> out(static_cast<std::size_t>(count), 0.0f);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const double position = step * static_cast<double>(i);
        const auto index = static_cast<std::size_t>(position);
        const auto fraction = static_cast<float>(position - static_cast<double>(index));
        // With a step of 0.5, output 1 falls at position 0.5 and is the mean of samples 0 and 1.
        if (index + 1 < n) {
            out[i] = (1.0f - fraction) * mono[index] + mono[index + 1] * fraction;
        } else if (index < n) {
            // The last source sample has no right neighbour and is repeated: with 4 samples and a
            // step of 0.5, position 3.5 takes sample 3.
            out[i] = mono[index];
        }
    }
    if (debug_) {
        logger_.debug("Manual resampling: " + std::to_string(channels) + " channels → mono, " +
                      formatDouble(sourceRate) + "Hz → " + formatDouble(destinationRate) + "Hz");
    }
    return out;
}

// Reduces a buffer to mono float at its own rate, leaving any rate change to the caller. Audio
// already in that form is only copied.
std::vector<float> AudioConverter::extractMonoFloat32(const PcmBuffer& buffer) const {
    if (buffer.frameLength() == 0) return {};
    const AudioFormat& f = buffer.format();
    if (f.channelCount() == 1 && f.commonFormat() == CommonFormat::pcmFormatFloat32 && !f.isInterleaved()) {
        std::vector<float> out;
        appendFirstChannel(buffer, out);
        return out;
    }
    auto mono = AudioFormat::standard(f.sampleRate(), 1);
    if (!mono) throw AudioConverterError::failedToCreateSourceFormat();
    auto converter = FormatConverter::make(f, *mono);
    if (!converter) throw AudioConverterError::failedToCreateConverter();
    // The rate does not change, so the source's capacity in frames is enough for the output.
    auto out = PcmBuffer::make(*mono, buffer.frameCapacity());
    if (!out) throw AudioConverterError::failedToCreateBuffer();
    OnceInput once(buffer);
    std::exception_ptr error;
    auto status = converter->convert(*out, error, [&once](std::uint32_t frames, ConverterInputStatus& s) {
        return once(frames, s);
    });
    if (status == ConverterOutputStatus::error) throw AudioConverterError::conversionFailed(error);
    return out->releaseMonoFloatSamples();
}

// Empty input returns before the target is checked, so it succeeds even on a converter with an
// unusable target.
std::vector<float> AudioConverter::resample(std::span<const float> samples, double sourceSampleRate) const {
    if (samples.empty()) return {};
    const AudioFormat& target = requireTarget();
    if (sourceSampleRate == target.sampleRate()) return std::vector<float>(samples.begin(), samples.end());
    return resampleWithAVAudio(samples, sourceSampleRate, target.sampleRate());
}

std::vector<float> AudioConverter::resampleWithAVAudio(std::span<const float> samples, double sourceRate,
                                                       double destinationRate) const {
    auto source = AudioFormat::standard(sourceRate, 1);
    if (!source) throw AudioConverterError::failedToCreateSourceFormat();
    // PCM buffers count frames in 32 bits, so larger arrays are refused before the cast could
    // shorten them.
    if (samples.size() > std::numeric_limits<std::uint32_t>::max()) throw AudioConverterError::failedToCreateBuffer();
    auto buffer = PcmBuffer::make(*source, static_cast<std::uint32_t>(samples.size()));
    if (!buffer) throw AudioConverterError::failedToCreateBuffer();
    // The length marks how many frames hold audio, and convertBuffer sizes its output by it.
    buffer->setFrameLength(static_cast<std::uint32_t>(samples.size()));
    // An empty span may carry a null pointer, which memcpy must not be given even for zero bytes.
    if (!samples.empty()) std::memcpy(buffer->floatChannelData()[0], samples.data(), samples.size() * sizeof(float));
    auto destination = AudioFormat::standard(destinationRate, 1);
    if (!destination) throw AudioConverterError::failedToCreateSourceFormat();
    return convertBuffer(*buffer, *destination);
}

// Rebuilds the format from the stream description, then copies the frames into a new buffer. A
// missing description and an unusable one raise different errors.
PcmBuffer AudioConverter::extractAVAudioPCMBuffer(const SampleBuffer& sampleBuffer) const {
    const auto& description = sampleBuffer.formatDescription();
    if (!description) throw AudioConverterError::sampleBufferFormatMissing();
    auto format = AudioFormat::fromStreamDescription(*description);
    if (!format) throw AudioConverterError::failedToCreateSourceFormat();
    const std::int64_t n = sampleBuffer.numSamples();
    if (n > std::int64_t(std::numeric_limits<std::uint32_t>::max())) throw AudioConverterError::failedToCreateBuffer();
    auto buffer = PcmBuffer::make(*format, static_cast<std::uint32_t>(n));
    if (!buffer) throw AudioConverterError::failedToCreateBuffer();
    buffer->setFrameLength(static_cast<std::uint32_t>(n));
    // A sample buffer without frames gives a valid buffer of length zero, with no copy attempted.
    if (n > 0) {
        std::int32_t status = sampleBuffer.copyPcmData(0, n, *buffer);
        if (status != SampleBuffer::noErr) throw AudioConverterError::sampleBufferCopyFailed(status);
    }
    // The explicit move is needed because the buffer sits inside a wrapper, which a plain return
    // would copy from.
    return std::move(*buffer);
}

}  // namespace zuruduve
