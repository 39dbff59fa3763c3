#pragma once
// Random-access mono float samples, whatever holds them.
#include <cstdint>
#include <span>

namespace zuruduve {

class AudioSampleSource {
public:
    virtual ~AudioSampleSource() = default;

    virtual std::int64_t sampleCount() const = 0;
    // Copies n = min(count, sampleCount - offset) samples starting at `offset`
    // (a negative offset counts as 0) to the first n positions of
    // `destination`, and never more than it holds; nothing when count < 1 or
    // offset >= sampleCount. Positions from n on are left untouched.
    virtual void copySamples(std::span<float> destination, std::int64_t offset, std::int64_t count) const = 0;

protected:
    AudioSampleSource() = default;
    AudioSampleSource(const AudioSampleSource&) = default;
    AudioSampleSource& operator=(const AudioSampleSource&) = default;
};

// How many samples copySamples copies for these arguments.
inline std::int64_t copiedSampleCount(std::int64_t sampleCount, std::size_t destinationSize, std::int64_t offset,
                                      std::int64_t count) {
    if (count < 1 || sampleCount <= 0) return 0;
    if (offset < 0) offset = 0;
    if (offset >= sampleCount) return 0;
    std::int64_t n = count < sampleCount - offset ? count : sampleCount - offset;
    if (static_cast<std::uint64_t>(n) > destinationSize) n = static_cast<std::int64_t>(destinationSize);
    return n;
}

}  // namespace zuruduve
