/*
 * Maps a file through POSIX calls and hands out shared ownership, so the bytes stay mapped until
 * the last holder lets go and the destructor unmaps them.
 */
#include "platform/audio/MappedFile.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace platform::audio {

std::shared_ptr<const MappedFile> MappedFile::open(const std::filesystem::path& path) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + path.string());
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved before close(), which may overwrite errno.
        int err = errno;
        ::close(fd);
        throw std::system_error(err, std::generic_category(), "stat " + path.string());
    }
    const std::size_t size = static_cast<std::size_t>(st.st_size < 0 ? 0 : st.st_size);
    const std::byte* data = nullptr;
    // mmap rejects a length of zero, so an empty file keeps a null pointer, which the destructor
    // takes as nothing to unmap.
    if (size > 0) {
        void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (p == MAP_FAILED) {
            int err = errno;
            ::close(fd);
            throw std::system_error(err, std::generic_category(), "mmap " + path.string());
        }
        data = static_cast<const std::byte*>(p);
    }
    ::close(fd);
    // The descriptor is already closed by now; a mapping doesn't need it.
    return std::shared_ptr<const MappedFile>(new MappedFile(data, size));
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<std::byte*>(data_), size_);
}

}  // namespace platform::audio
