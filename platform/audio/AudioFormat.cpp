/*
 * Builds, checks and describes PCM sample layouts. standard and fromStreamDescription both go
 * through make, which holds the limits on rate, channel count and sample type, so neither can
 * accept what it refuses. fromStreamDescription and streamDescription convert in opposite
 * directions, and both rely on bytesPerFrame for the packed size.
 */
#include "platform/audio/AudioFormat.hpp"

#include <cmath>

#include "platform/system/NumberFormat.hpp"

namespace platform::audio {

std::optional<AudioFormat> AudioFormat::make(CommonFormat format, double sampleRate, std::uint32_t channels,
                                             bool interleaved) {
    // NaN compares false with 0, so the finite test is what keeps it out; it stops infinity too.
    if (!std::isfinite(sampleRate) || sampleRate <= 0) return std::nullopt;
    if (channels == 0 || channels > maxChannels) return std::nullopt;
    if (format == CommonFormat::otherFormat) return std::nullopt;
    return AudioFormat(format, sampleRate, channels, interleaved);
}

std::optional<AudioFormat> AudioFormat::standard(double sampleRate, std::uint32_t channels) {
    return make(CommonFormat::pcmFormatFloat32, sampleRate, channels, false);
}

std::optional<AudioFormat> AudioFormat::fromStreamDescription(const StreamDescription& d) {
    using D = StreamDescription;
    if (d.formatID != D::formatLinearPCM) return std::nullopt;
    if ((d.formatFlags & D::flagIsBigEndian) != 0) return std::nullopt;
    if (d.framesPerPacket != 1) return std::nullopt;
    // A depth that matches no case, such as a 24-bit integer, stays otherFormat and is refused by
    // make. The float flag wins if both type flags are set.
    CommonFormat format = CommonFormat::otherFormat;
    if ((d.formatFlags & D::flagIsFloat) != 0) {
        if (d.bitsPerChannel == 32) format = CommonFormat::pcmFormatFloat32;
        if (d.bitsPerChannel == 64) format = CommonFormat::pcmFormatFloat64;
    } else if ((d.formatFlags & D::flagIsSignedInteger) != 0) {
        if (d.bitsPerChannel == 16) format = CommonFormat::pcmFormatInt16;
        if (d.bitsPerChannel == 32) format = CommonFormat::pcmFormatInt32;
    }
    bool interleaved = (d.formatFlags & D::flagIsNonInterleaved) == 0;
    auto f = make(format, d.sampleRate, d.channelsPerFrame, interleaved);
    if (!f) return std::nullopt;
    // Packed samples only: the frame size must be what the type implies.
    if (d.bytesPerFrame != f->bytesPerFrame()) return std::nullopt;
    // A packet size of 0 passes as not given; otherwise, with one frame per packet, both sizes
    // must agree.
    if (d.bytesPerPacket != 0 && d.bytesPerPacket != d.bytesPerFrame) return std::nullopt;
    return f;
}

std::uint32_t AudioFormat::bytesPerSample() const noexcept {
    switch (format_) {
        case CommonFormat::pcmFormatFloat32: return 4;
        case CommonFormat::pcmFormatFloat64: return 8;
        case CommonFormat::pcmFormatInt16: return 2;
        case CommonFormat::pcmFormatInt32: return 4;
        case CommonFormat::otherFormat: return 0;
    }
    // Reached only by a value outside the enumerators.
    return 0;
}

// Deinterleaved, the size covers one channel's sample: stereo Float32 gives 4 bytes, against 8
// when interleaved.
std::uint32_t AudioFormat::bytesPerFrame() const noexcept {
    return interleaved_ ? bytesPerSample() * channels_ : bytesPerSample();
}

StreamDescription AudioFormat::streamDescription() const {
    StreamDescription d;
    d.sampleRate = sampleRate_;
    d.formatID = StreamDescription::formatLinearPCM;
    d.formatFlags = StreamDescription::flagIsPacked;
    // make refuses otherFormat, so a format it built reaches the else branch only as Int16 or
    // Int32.
    if (format_ == CommonFormat::pcmFormatFloat32 || format_ == CommonFormat::pcmFormatFloat64)
        d.formatFlags |= StreamDescription::flagIsFloat;
    else
        d.formatFlags |= StreamDescription::flagIsSignedInteger;
    if (!interleaved_) d.formatFlags |= StreamDescription::flagIsNonInterleaved;
    d.framesPerPacket = 1;
    d.bytesPerFrame = bytesPerFrame();
    d.bytesPerPacket = d.bytesPerFrame;
    d.channelsPerFrame = channels_;
    d.bitsPerChannel = bytesPerSample() * 8;
    return d;
}

const char* commonFormatName(CommonFormat format) {
    switch (format) {
        case CommonFormat::pcmFormatFloat32: return "Float32";
        case CommonFormat::pcmFormatFloat64: return "Float64";
        case CommonFormat::pcmFormatInt16: return "Int16";
        case CommonFormat::pcmFormatInt32: return "Int32";
        case CommonFormat::otherFormat: return "Other";
    }
    return "Other";
}

std::string AudioFormat::description() const {
    // Whole rates print without decimals, so 44100.0 becomes 44100; the 1e15 bound keeps the cast
    // well inside long long. Other rates, such as 22050.5, go to formatDouble.
    std::string rate = std::trunc(sampleRate_) == sampleRate_ && sampleRate_ < 1e15
                           ? std::to_string(static_cast<long long>(sampleRate_))
                           : platform::system::formatDouble(sampleRate_);
    return std::to_string(channels_) + " ch, " + rate + " Hz, " + commonFormatName(format_) +
           (interleaved_ ? ", interleaved" : ", deinterleaved");
}

}  // namespace platform::audio
