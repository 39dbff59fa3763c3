/*
 * Reads files through POSIX descriptors and reports failures as filesystem errors that carry the
 * path and the system's error code. Both readers open the file through a small owner class that
 * closes the descriptor on every way out, exceptions included, and then loop over its read, since
 * one call may return fewer bytes than asked.
 */
#include "zuruduve/TTS/RaveziVud/RaveziVudFiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace zuruduve::RaveziVudFiles {

namespace fs = std::filesystem;

namespace {

// The error number is passed in by value, so it is captured at the call, before building the
// exception can change errno.
[[noreturn]] void fail(const char* what, const fs::path& path, int error) {
    throw fs::filesystem_error(what, path, std::error_code(error, std::generic_category()));
}

// A file open for reading, closed when it goes out of scope.
class OpenFile {
public:
    // Only a reference to the path is kept, so the path must outlive this object. O_CLOEXEC keeps
    // the descriptor from passing to programs the process starts.
    explicit OpenFile(const fs::path& path) : path_(path), fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
        // Throwing here means the destructor does not run, so close is not called on an invalid
        // descriptor.
        if (fd_ < 0) fail("Cannot open file", path, errno);
    }
    ~OpenFile() { ::close(fd_); }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;

    int fd() const noexcept { return fd_; }

    // Up to `size` bytes into `into`, 0 at the end of the file; an
    // interrupted read is retried.
    std::size_t read(char* into, std::size_t size) const {
        for (;;) {
            const ssize_t n = ::read(fd_, into, size);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) fail("Cannot read file", path_, errno);
        }
    }

private:
    const fs::path& path_;
    int fd_;
};

}  // namespace

bool itemExists(const fs::path& path) {
    std::error_code ec;
    // symlink_status looks at the link itself and not its target, and the error_code form reports
    // a missing path without throwing.
    return fs::exists(fs::symlink_status(path, ec));
}

std::string readWholeFile(const fs::path& path) {
    const OpenFile file(path);
    std::string out;
    struct stat st {};
    // Opening a folder read-only can succeed, so it is turned away here with a clear error.
    if (::fstat(file.fd(), &st) == 0 && S_ISDIR(st.st_mode)) fail("Cannot read file", path, EISDIR);
    // The size is only a hint to avoid regrowing the string; the loop reads until the end, so a
    // file whose reported size is zero or out of date is still read in full.
    if (st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    while (const std::size_t n = file.read(buffer, sizeof buffer)) out.append(buffer, n);
    return out;
}

std::string readHead(const fs::path& path, std::size_t maxBytes, std::uint64_t& fileSize) {
    const OpenFile file(path);
    struct stat st {};
    if (::fstat(file.fd(), &st) != 0 || S_ISDIR(st.st_mode))
        fail("Cannot read file", path, S_ISDIR(st.st_mode) ? EISDIR : errno);
    fileSize = static_cast<std::uint64_t>(st.st_size);
    // With maxBytes 100, a 30-byte file gives a buffer of 30 and a 4000-byte file one of 100,
    // while fileSize reports 30 and 4000.
    std::string out(std::min<std::uint64_t>(maxBytes, fileSize), '\0');
    std::size_t have = 0;
    while (have < out.size()) {
        const std::size_t n = file.read(out.data() + have, out.size() - have);
        // The file may have shrunk since its size was taken. Stopping here avoids an endless loop,
        // and the resize below drops the zero bytes that were not filled.
        if (n == 0) break;
        have += n;
    }
    out.resize(have);
    return out;
}

}  // namespace zuruduve::RaveziVudFiles
