/*
 * Holds raw PCM bytes with an optional description and moves frames between them and PcmBuffer.
 * fromPcmBuffer copies the valid frames out; copyPcmData checks everything first and copies last,
 * which is what keeps the destination untouched on an error.
 */
#include "platform/audio/SampleBuffer.hpp"

#include <cstring>

namespace platform::audio {

SampleBuffer::SampleBuffer(std::optional<StreamDescription> formatDescription, std::int64_t numSamples,
                           std::vector<std::vector<std::byte>> buffers)
    : description_(formatDescription), numSamples_(numSamples < 0 ? 0 : numSamples), buffers_(std::move(buffers)) {}

SampleBuffer SampleBuffer::fromPcmBuffer(const PcmBuffer& buffer) {
    // Sized by the frame length, not the capacity, so unused room at the end of each buffer is not
    // copied.
    const std::size_t bytes = std::size_t(buffer.frameLength()) * buffer.format().bytesPerFrame();
    std::vector<std::vector<std::byte>> data(buffer.bufferCount());
    for (std::uint32_t b = 0; b < buffer.bufferCount(); ++b) {
        const std::byte* src = buffer.bufferData(b);
        if (bytes > 0) data[b].assign(src, src + bytes);
    }
    return SampleBuffer(buffer.format().streamDescription(), buffer.frameLength(), std::move(data));
}

std::int32_t SampleBuffer::copyPcmData(std::int64_t frameOffset, std::int64_t frameCount,
                                       PcmBuffer& destination) const {
    if (!description_) return errorRequiredParameterMissing;
    // The count is compared with what remains after the offset, since adding the two could
    // overflow.
    if (frameOffset < 0 || frameCount < 0 || frameOffset > numSamples_ || frameCount > numSamples_ - frameOffset)
        return errorRequiredParameterMissing;
    auto source = AudioFormat::fromStreamDescription(*description_);
    if (!source) return errorInvalidMediaFormat;
    const AudioFormat& dst = destination.format();
    if (dst.bytesPerFrame() != source->bytesPerFrame() || dst.isInterleaved() != source->isInterleaved() ||
        dst.channelCount() != source->channelCount())
        return errorInvalidMediaFormat;
    if (destination.bufferCount() != buffers_.size()) return errorArrayTooSmall;
    if (std::uint64_t(frameCount) > destination.frameCapacity()) return errorArrayTooSmall;
    const std::size_t frameBytes = source->bytesPerFrame();
    // At 4 bytes per frame, offset 100 and count 50 cover bytes 400 up to 600 of each buffer.
    const std::size_t begin = static_cast<std::size_t>(frameOffset) * frameBytes;
    const std::size_t count = static_cast<std::size_t>(frameCount) * frameBytes;
    // The declared sample count may exceed the bytes present, so each buffer is measured before
    // the first copy.
    for (const auto& b : buffers_)
        if (b.size() < begin + count) return errorArrayTooSmall;
    // An empty range succeeds here, before any buffer pointer is used.
    if (count == 0) return noErr;
    for (std::size_t b = 0; b < buffers_.size(); ++b)
        std::memcpy(destination.bufferData(static_cast<std::uint32_t>(b)), buffers_[b].data() + begin, count);
    return noErr;
}

}  // namespace platform::audio
