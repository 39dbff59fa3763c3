/*
 * Points a stream's descriptor at a temporary file, then puts the saved descriptor back and reads
 * the file.
 */
#include "tests/support/StandardStreamCapture.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace testsupport {

StandardStreamCapture::StandardStreamCapture(int fd) : fd_(fd) {
    // Text already buffered must reach the old target first, or it would land in the capture.
    std::fflush(fd == 1 ? stdout : stderr);
    std::string tmpl = (std::filesystem::temp_directory_path() / "zuruduve-capture-XXXXXX").string();
    file_ = mkstemp(tmpl.data());
    if (file_ < 0) throw std::runtime_error("mkstemp failed");
    // The open descriptor keeps the file usable without a name.
    unlink(tmpl.c_str());
    saved_ = dup(fd_);
    if (saved_ < 0 || dup2(file_, fd_) < 0) throw std::runtime_error("cannot redirect descriptor");
}

StandardStreamCapture::~StandardStreamCapture() {
    restore();
    if (file_ >= 0) close(file_);
}

void StandardStreamCapture::restore() {
    if (saved_ < 0) return;
    // Flushed before dup2, since buffered text would otherwise go to the restored stream.
    std::fflush(fd_ == 1 ? stdout : stderr);
    dup2(saved_, fd_);
    close(saved_);
    saved_ = -1;
    // Writing left the offset at the end, so rewind before reading.
    lseek(file_, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = read(file_, buf, sizeof buf)) > 0) captured_.append(buf, static_cast<std::size_t>(n));
}

std::string StandardStreamCapture::text() {
    restore();
    return captured_;
}

}  // namespace testsupport
