#pragma once
// Samples in a temporary file of raw native 32-bit floats, mapped into
// memory. Copies share the file and the mapping; whichever copy calls
// cleanup() removes the file for all (the mapping itself stays readable).
#include <filesystem>
#include <memory>
#include <span>

#include "zuruduve/Shared/AudioSampleSource.hpp"

namespace platform::audio {
class MappedFile;
}

namespace zuruduve {

class DiskBackedAudioSampleSource : public AudioSampleSource {
public:
    DiskBackedAudioSampleSource(std::shared_ptr<const platform::audio::MappedFile> mappedData,
                                std::filesystem::path fileURL);

    std::span<const std::byte> mappedData() const noexcept;
    static constexpr int floatStride = 4;
    const std::filesystem::path& fileURL() const noexcept { return fileURL_; }

    std::int64_t sampleCount() const override { return sampleCount_; }
    void copySamples(std::span<float> destination, std::int64_t offset, std::int64_t count) const override;

    // Removes the temporary file; a failure (or a second call) is silent.
    void cleanup() const;

private:
    std::shared_ptr<const platform::audio::MappedFile> mappedData_;
    std::filesystem::path fileURL_;
    std::int64_t sampleCount_ = 0;
};

}  // namespace zuruduve
