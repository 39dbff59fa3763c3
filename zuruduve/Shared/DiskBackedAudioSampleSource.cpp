/*
 * Serves float samples straight from a memory-mapped file; the sample count is fixed at
 * construction, and reads are worked out against it and copied from the mapping.
 */
#include "zuruduve/Shared/DiskBackedAudioSampleSource.hpp"

#include <cstring>
#include <system_error>

#include "platform/audio/MappedFile.hpp"

namespace zuruduve {

DiskBackedAudioSampleSource::DiskBackedAudioSampleSource(std::shared_ptr<const platform::audio::MappedFile> mappedData,
                                                         std::filesystem::path fileURL)
    : mappedData_(std::move(mappedData)), fileURL_(std::move(fileURL)) {
    // Reads the member because the parameter has been moved from. A trailing partial sample is
    // dropped: 10 bytes count as 2 samples.
    sampleCount_ = mappedData_ ? static_cast<std::int64_t>(mappedData_->size() / floatStride) : 0;
}

std::span<const std::byte> DiskBackedAudioSampleSource::mappedData() const noexcept {
    if (!mappedData_) return {};
    return mappedData_->bytes();
}

void DiskBackedAudioSampleSource::copySamples(std::span<float> destination, std::int64_t offset,
                                              std::int64_t count) const {
    const std::int64_t n = copiedSampleCount(sampleCount_, destination.size(), offset, count);
    if (n <= 0) return;
    // A negative offset reads from the first sample; offset 3 starts at byte 12.
    const std::size_t start = static_cast<std::size_t>(offset < 0 ? 0 : offset) * floatStride;
    std::memcpy(destination.data(), mappedData_->bytes().data() + start, static_cast<std::size_t>(n) * floatStride);
}

void DiskBackedAudioSampleSource::cleanup() const {
    std::error_code ignored;
    std::filesystem::remove(fileURL_, ignored);
}

}  // namespace zuruduve
