#pragma once
// A media sample buffer as capture pipelines deliver it: an optional stream
// description, a sample (frame) count and the raw PCM bytes, in one buffer
// (interleaved) or one per channel (non-interleaved).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/audio/AudioFormat.hpp"
#include "platform/audio/PcmBuffer.hpp"

namespace platform::audio {

class SampleBuffer {
public:
    // Status codes of copyPcmData, as the platform numbers them.
    static constexpr std::int32_t noErr = 0;
    static constexpr std::int32_t errorRequiredParameterMissing = -12731;
    static constexpr std::int32_t errorArrayTooSmall = -12737;
    static constexpr std::int32_t errorInvalidMediaFormat = -12743;

    SampleBuffer(std::optional<StreamDescription> formatDescription, std::int64_t numSamples,
                 std::vector<std::vector<std::byte>> buffers);
    // A sample buffer holding a copy of the buffer's frames in its format.
    static SampleBuffer fromPcmBuffer(const PcmBuffer& buffer);

    const std::optional<StreamDescription>& formatDescription() const noexcept { return description_; }
    std::int64_t numSamples() const noexcept { return numSamples_; }
    const std::vector<std::vector<std::byte>>& buffers() const noexcept { return buffers_; }

    // Copies frames [frameOffset, frameOffset + frameCount) into the first
    // frames of `destination`, which must have the same layout. Returns noErr
    // or an error status; on error the destination is unchanged.
    std::int32_t copyPcmData(std::int64_t frameOffset, std::int64_t frameCount, PcmBuffer& destination) const;

private:
    std::optional<StreamDescription> description_;
    std::int64_t numSamples_;
    std::vector<std::vector<std::byte>> buffers_;
};

}  // namespace platform::audio
