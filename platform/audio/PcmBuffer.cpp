/*
 * Keeps PCM samples of any common type in one vector of floats, with per-channel pointers into it.
 * bindChannels() derives those pointers from the format, capacity and storage, so whatever changes
 * one of these must call it again before the pointers are used. Keeping the storage as floats lets
 * mono Float32 audio enter and leave as a vector without copying the samples.
 */
#include "platform/audio/PcmBuffer.hpp"

#include <limits>
#include <new>

namespace platform::audio {

PcmBuffer::PcmBuffer(const AudioFormat& format, std::uint32_t capacity, std::vector<float>&& storage)
    : format_(format), capacity_(capacity), storage_(std::move(storage)) {
    bindChannels();
}

std::optional<PcmBuffer> PcmBuffer::make(const AudioFormat& format, std::uint32_t frameCapacity) {
    // Widened to 64 bits because the product can exceed 32.
    const std::uint64_t bytes =
        std::uint64_t(frameCapacity) * format.bytesPerSample() * std::uint64_t(format.channelCount());
    // No buffer is worth a quarter of a terabyte; larger requests are refused
    // before the allocator sees them.
    if (bytes > (std::uint64_t(1) << 38)) return std::nullopt;
    try {
        // Rounds up to whole floats: three mono Int16 frames take 6 bytes and get two floats. The
        // vector starts zeroed, so a new buffer holds silence.
        std::vector<float> storage(static_cast<std::size_t>((bytes + 3) / 4));
        return PcmBuffer(format, frameCapacity, std::move(storage));
    } catch (const std::bad_alloc&) {
        return std::nullopt;
    }
}

std::optional<PcmBuffer> PcmBuffer::adopting(const AudioFormat& format, std::vector<float>&& samples) {
    if (format.commonFormat() != CommonFormat::pcmFormatFloat32) return std::nullopt;
    // A plain vector can only be one run of samples, so several channels must be interleaved; for
    // mono the two layouts are the same.
    if (format.channelCount() != 1 && !format.isInterleaved()) return std::nullopt;
    // Refuses a partial last frame, such as 7 samples in stereo. The vector is moved from only
    // after all checks, so a refused caller still has its samples.
    if (samples.size() % format.channelCount() != 0) return std::nullopt;
    const std::size_t frames = samples.size() / format.channelCount();
    if (frames > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    PcmBuffer b(format, static_cast<std::uint32_t>(frames), std::move(samples));
    b.length_ = b.capacity_;
    return b;
}

// Deinterleaved channels lie one after another in the storage, bufferByteCapacity() apart. Only
// the typed list matching the sample type is filled, and the accessors return null for the empty
// ones; Float64 has no typed list and is reached through channels_.
void PcmBuffer::bindChannels() {
    const std::uint32_t n = format_.isInterleaved() ? 1 : format_.channelCount();
    channels_.assign(n, nullptr);
    floatChannels_.clear();
    int16Channels_.clear();
    int32Channels_.clear();
    auto* base = reinterpret_cast<std::byte*>(storage_.data());
    const std::size_t perBuffer = bufferByteCapacity();
    for (std::uint32_t c = 0; c < n; ++c) {
        // An empty vector may have a null data pointer, which must not be offset.
        std::byte* p = base == nullptr ? nullptr : base + perBuffer * c;
        channels_[c] = p;
        switch (format_.commonFormat()) {
            case CommonFormat::pcmFormatFloat32: floatChannels_.push_back(reinterpret_cast<float*>(p)); break;
            case CommonFormat::pcmFormatInt16: int16Channels_.push_back(reinterpret_cast<std::int16_t*>(p)); break;
            case CommonFormat::pcmFormatInt32: int32Channels_.push_back(reinterpret_cast<std::int32_t*>(p)); break;
            default: break;
        }
    }
}

PcmBuffer::PcmBuffer(const PcmBuffer& other)
    : format_(other.format_), capacity_(other.capacity_), length_(other.length_), storage_(other.storage_) {
    // The other buffer's pointers lead into its own storage, so they are rebuilt here instead of
    // copied.
    bindChannels();
}

PcmBuffer& PcmBuffer::operator=(const PcmBuffer& other) {
    if (this != &other) {
        format_ = other.format_;
        capacity_ = other.capacity_;
        length_ = other.length_;
        storage_ = other.storage_;
        bindChannels();
    }
    return *this;
}

// Moving a vector keeps its data where it is, so the channel pointers stay valid.
PcmBuffer::PcmBuffer(PcmBuffer&& other) noexcept
    : format_(other.format_),
      capacity_(other.capacity_),
      length_(other.length_),
      storage_(std::move(other.storage_)) {
    bindChannels();
    other.capacity_ = 0;
    other.length_ = 0;
    // Leaves the source as an empty buffer of the same format, without pointers into storage it no
    // longer owns.
    other.bindChannels();
}

PcmBuffer& PcmBuffer::operator=(PcmBuffer&& other) noexcept {
    // Self-move would otherwise reset the buffer's own capacity and length to zero.
    if (this != &other) {
        format_ = other.format_;
        capacity_ = other.capacity_;
        length_ = other.length_;
        storage_ = std::move(other.storage_);
        bindChannels();
        other.capacity_ = 0;
        other.length_ = 0;
        other.bindChannels();
    }
    return *this;
}

float* const* PcmBuffer::floatChannelData() noexcept {
    return floatChannels_.empty() ? nullptr : floatChannels_.data();
}

const float* const* PcmBuffer::floatChannelData() const noexcept {
    return floatChannels_.empty() ? nullptr : floatChannels_.data();
}

std::int16_t* const* PcmBuffer::int16ChannelData() noexcept {
    return int16Channels_.empty() ? nullptr : int16Channels_.data();
}

std::int32_t* const* PcmBuffer::int32ChannelData() noexcept {
    return int32Channels_.empty() ? nullptr : int32Channels_.data();
}

// Returns an empty vector, leaving the buffer untouched, unless the format is mono Float32.
std::vector<float> PcmBuffer::releaseMonoFloatSamples() {
    std::vector<float> out;
    if (format_.commonFormat() != CommonFormat::pcmFormatFloat32 || format_.channelCount() != 1) return out;
    out = std::move(storage_);
    // Cuts off the unused capacity: 300 valid frames in a buffer for 4096 give 300 samples.
    out.resize(length_);
    storage_.clear();
    capacity_ = 0;
    length_ = 0;
    bindChannels();
    return out;
}

}  // namespace platform::audio
