#pragma once
// A whole file mapped read-only into memory (an empty file maps to no bytes).
// The mapping stays valid after the file is removed.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>

namespace platform::audio {

class MappedFile {
public:
    // Throws std::system_error when the file cannot be opened or mapped.
    static std::shared_ptr<const MappedFile> open(const std::filesystem::path& path);
    ~MappedFile();
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;

    std::span<const std::byte> bytes() const noexcept { return {data_, size_}; }
    std::size_t size() const noexcept { return size_; }

private:
    MappedFile(const std::byte* data, std::size_t size) : data_(data), size_(size) {}
    const std::byte* data_;
    std::size_t size_;
};

}  // namespace platform::audio
