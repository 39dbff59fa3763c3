#pragma once
// A PCM stream format: rate, channel count, sample type and interleaving,
// and the raw stream description that media sample buffers carry.
#include <cstdint>
#include <optional>
#include <string>

namespace platform::audio {

enum class CommonFormat { otherFormat = 0, pcmFormatFloat32 = 1, pcmFormatFloat64 = 2, pcmFormatInt16 = 3, pcmFormatInt32 = 4 };

// The raw description of linear PCM (the fields of an audio stream basic
// description; flag values as the platform defines them).
struct StreamDescription {
    static constexpr std::uint32_t formatLinearPCM = 0x6C70636D;  // 'lpcm'
    static constexpr std::uint32_t flagIsFloat = 1u << 0;
    static constexpr std::uint32_t flagIsBigEndian = 1u << 1;
    static constexpr std::uint32_t flagIsSignedInteger = 1u << 2;
    static constexpr std::uint32_t flagIsPacked = 1u << 3;
    static constexpr std::uint32_t flagIsNonInterleaved = 1u << 5;

    double sampleRate = 0;
    std::uint32_t formatID = formatLinearPCM;
    std::uint32_t formatFlags = 0;
    std::uint32_t bytesPerPacket = 0;
    std::uint32_t framesPerPacket = 1;
    std::uint32_t bytesPerFrame = 0;
    std::uint32_t channelsPerFrame = 0;
    std::uint32_t bitsPerChannel = 0;

    bool operator==(const StreamDescription&) const = default;
};

class AudioFormat {
public:
    // Formats carry at most this many channels.
    static constexpr std::uint32_t maxChannels = 1024;

    // nullopt for a rate that is not positive and finite, no channels, too
    // many channels, or otherFormat.
    static std::optional<AudioFormat> make(CommonFormat format, double sampleRate, std::uint32_t channels,
                                           bool interleaved);
    // Deinterleaved 32-bit float at `sampleRate`.
    static std::optional<AudioFormat> standard(double sampleRate, std::uint32_t channels);
    // nullopt for descriptions that are not native-endian linear PCM of one
    // of the common sample types, or whose sizes do not agree.
    static std::optional<AudioFormat> fromStreamDescription(const StreamDescription& description);

    double sampleRate() const noexcept { return sampleRate_; }
    std::uint32_t channelCount() const noexcept { return channels_; }
    CommonFormat commonFormat() const noexcept { return format_; }
    bool isInterleaved() const noexcept { return interleaved_; }
    // Bytes of one sample of one channel.
    std::uint32_t bytesPerSample() const noexcept;
    // Bytes of one frame in one buffer: all channels when interleaved.
    std::uint32_t bytesPerFrame() const noexcept;
    StreamDescription streamDescription() const;
    // For example "2 ch, 44100 Hz, Float32, deinterleaved".
    std::string description() const;

    bool operator==(const AudioFormat&) const = default;

private:
    AudioFormat(CommonFormat format, double sampleRate, std::uint32_t channels, bool interleaved)
        : format_(format), sampleRate_(sampleRate), channels_(channels), interleaved_(interleaved) {}
    CommonFormat format_;
    double sampleRate_;
    std::uint32_t channels_;
    bool interleaved_;
};

const char* commonFormatName(CommonFormat format);

}  // namespace platform::audio
