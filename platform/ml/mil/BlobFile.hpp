#pragma once
// Reader of the weight blob file (storage version 2): a 64-byte header, then
// per blob a 64-byte metadata record followed by its data. The file is
// memory-mapped read-only; blobs are referenced in place. Every offset and
// size is checked against the file; faults throw MLModelError::malformedModel.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

namespace ml::mil {

class BlobFile : public std::enable_shared_from_this<BlobFile> {
public:
    struct Blob {
        std::uint32_t dtypeCode = 0;
        const std::byte* data = nullptr;
        std::uint64_t size = 0;         // bytes
        std::uint64_t paddingBits = 0;  // unused bits at the end (sub-byte types)
        std::uint64_t dataOffset = 0;
    };

    static constexpr std::uint32_t kSentinel = 0xDEADBEEFu;
    static constexpr std::uint32_t kVersion = 2;

    // Maps the file read-only.
    static std::shared_ptr<BlobFile> open(const std::filesystem::path& path);
    // Reads an in-memory image (not copied: the caller keeps it alive).
    static std::shared_ptr<BlobFile> fromMemory(const void* data, std::size_t size, std::string name);
    ~BlobFile();
    BlobFile(const BlobFile&) = delete;
    BlobFile& operator=(const BlobFile&) = delete;

    // The blob whose metadata record starts at `metadataOffset`.
    Blob blobAt(std::uint64_t metadataOffset) const;
    std::uint32_t blobCount() const noexcept { return count_; }
    std::size_t size() const noexcept { return size_; }
    const std::string& name() const noexcept { return name_; }
    // Tells the kernel that the mapped pages are no longer needed soon
    // (used once load-time conversions are done).
    void releasePages() const noexcept;
    // The same for the whole pages inside one blob that has been converted
    // (they fault back in from the file if read again).
    void releaseBlob(const Blob& b) const noexcept;

private:
    BlobFile() = default;
    void validateHeader();
    const std::byte* base_ = nullptr;
    std::size_t size_ = 0;
    bool mapped_ = false;
    std::uint32_t count_ = 0;
    std::string name_;
};

}  // namespace ml::mil
