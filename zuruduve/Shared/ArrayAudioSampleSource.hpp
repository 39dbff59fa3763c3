/*
 * Serves audio that is already decoded through the AudioSampleSource interface, so callers can
 * read it in ranges like a source of another kind.
 */
#pragma once
#include <vector>

#include "zuruduve/Shared/AudioSampleSource.hpp"

namespace zuruduve {

// Samples already in memory.
class ArrayAudioSampleSource : public AudioSampleSource {
public:
    // The vector is taken by value and moved in, so a caller passing a temporary pays for no copy.
    explicit ArrayAudioSampleSource(std::vector<float> samples) : samples_(std::move(samples)) {}

    const std::vector<float>& samples() const noexcept { return samples_; }
    std::int64_t sampleCount() const override { return static_cast<std::int64_t>(samples_.size()); }
    void copySamples(std::span<float> destination, std::int64_t offset, std::int64_t count) const override;

private:
    std::vector<float> samples_;
};

}  // namespace zuruduve
