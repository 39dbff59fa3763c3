/*
 * Replaces files as a whole and reads them under a size limit. writeFileAtomically fills a
 * temporary file, flushes it and renames it over the target, so a reader opening that name gets
 * the old content or the new. readPlainFile opens first and examines the descriptor, so its checks
 * apply to the very file it reads. Writing reports failure by filesystem_error, reading by
 * nullopt.
 */
#include "platform/system/SafeFile.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace platform::system {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throwErrno(const char* what, const fs::path& p, int error) {
    throw fs::filesystem_error(what, p, std::error_code(error, std::generic_category()));
}

}  // namespace

void writeFileAtomically(const fs::path& file, std::string_view content) {
    // Placed beside the target because rename cannot cross file systems. "a/b.json" gives
    // "a/.b.json.XXXXXX", whose X's mkstemp overwrites in place.
    std::string pattern = (file.parent_path() / ("." + file.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) throwErrno("Cannot create temporary file", pattern, errno);
    const fs::path tmp = pattern;
    // The error code comes in as an argument, since close and unlink may change errno.
    auto fail = [&](const char* what, const fs::path& p, int err) {
        if (fd >= 0) ::close(fd);
        ::unlink(tmp.c_str());
        throwErrno(what, p, err);
    };
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        // A write of zero bytes sets no errno, so EIO stands in.
        if (n <= 0) fail("Cannot write file", tmp, n < 0 ? errno : EIO);
        written += static_cast<std::size_t>(n);
    }
    // mkstemp creates the file readable by its owner only.
    if (::fchmod(fd, 0644) != 0) fail("Cannot write file", tmp, errno);
    // On disk before the name is: a crash never leaves an empty file under it.
    if (::fsync(fd) != 0) fail("Cannot write file", tmp, errno);
    // Does not go through fail, which would close again: Linux releases the descriptor even when
    // close reports an error.
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throwErrno("Cannot write file", tmp, err);
    }
    if (::rename(tmp.c_str(), file.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        throwErrno("Cannot replace file", file, err);
    }
}

bool isPlainFile(const fs::path& file) noexcept {
    struct stat st {};
    // lstat does not follow links, so a link to a regular file answers false.
    return ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> readPlainFile(const fs::path& file, std::size_t maximumBytes) {
    // O_NONBLOCK: a pipe planted at the name must not hold the read.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uintmax_t>(st.st_size) > maximumBytes) {
        ::close(fd);
        return std::nullopt;
    }
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        // Checked again while reading, as the file may grow after fstat. Exactly maximumBytes is
        // still accepted.
        if (n < 0 || text.size() + static_cast<std::size_t>(n) > maximumBytes) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

}  // namespace platform::system
