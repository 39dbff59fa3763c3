#pragma once
// A buffer of PCM audio in one AudioFormat: a fixed frame capacity, a frame
// length (the frames that hold audio), and one data buffer per channel
// (deinterleaved) or a single buffer (interleaved).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/audio/AudioFormat.hpp"

namespace platform::audio {

class PcmBuffer {
public:
    // A zeroed buffer; nullopt when its memory cannot be had.
    static std::optional<PcmBuffer> make(const AudioFormat& format, std::uint32_t frameCapacity);
    // A buffer that takes over `samples` as its storage, with capacity and
    // frame length equal to their count (frames × channels for interleaved
    // formats). The format must be 32-bit float, mono or interleaved; nullopt
    // otherwise or when the count does not fit a frame count.
    static std::optional<PcmBuffer> adopting(const AudioFormat& format, std::vector<float>&& samples);

    PcmBuffer(const PcmBuffer& other);
    PcmBuffer& operator=(const PcmBuffer& other);
    PcmBuffer(PcmBuffer&& other) noexcept;
    PcmBuffer& operator=(PcmBuffer&& other) noexcept;
    ~PcmBuffer() = default;

    const AudioFormat& format() const noexcept { return format_; }
    std::uint32_t frameCapacity() const noexcept { return capacity_; }
    std::uint32_t frameLength() const noexcept { return length_; }
    // Clamped to the capacity.
    void setFrameLength(std::uint32_t frames) noexcept { length_ = frames < capacity_ ? frames : capacity_; }

    // Per-channel pointers for 32-bit float formats (one pointer, to the
    // interleaved data, when interleaved); nullptr for other sample types.
    float* const* floatChannelData() noexcept;
    const float* const* floatChannelData() const noexcept;
    std::int16_t* const* int16ChannelData() noexcept;
    std::int32_t* const* int32ChannelData() noexcept;

    // The raw buffers: channelCount() of them when deinterleaved, else one.
    std::uint32_t bufferCount() const noexcept { return static_cast<std::uint32_t>(channels_.size()); }
    std::byte* bufferData(std::uint32_t index) noexcept { return channels_[index]; }
    const std::byte* bufferData(std::uint32_t index) const noexcept { return channels_[index]; }
    std::size_t bufferByteCapacity() const noexcept { return std::size_t(capacity_) * format_.bytesPerFrame(); }

    // Hands the storage of a mono 32-bit float buffer to the caller, cut to
    // the frame length; the buffer is left empty with capacity 0.
    std::vector<float> releaseMonoFloatSamples();

private:
    PcmBuffer(const AudioFormat& format, std::uint32_t capacity, std::vector<float>&& storage);
    void bindChannels();

    AudioFormat format_;
    std::uint32_t capacity_ = 0;
    std::uint32_t length_ = 0;
    std::vector<float> storage_;  // floats for alignment; holds any sample type
    std::vector<std::byte*> channels_;
    // Typed views of channels_; only the one of the format's sample type is filled.
    std::vector<float*> floatChannels_;
    std::vector<std::int16_t*> int16Channels_;
    std::vector<std::int32_t*> int32Channels_;
};

}  // namespace platform::audio
