#pragma once
// Redirects a standard stream's file descriptor (2 by default) into a
// temporary file while it lives; text() stops the capture and returns every
// byte written in between, by any thread.
#include <string>

namespace testsupport {

class StandardStreamCapture {
public:
    explicit StandardStreamCapture(int fd = 2);
    ~StandardStreamCapture();
    StandardStreamCapture(const StandardStreamCapture&) = delete;
    StandardStreamCapture& operator=(const StandardStreamCapture&) = delete;
    // Restores the stream (once) and returns what was captured.
    std::string text();

private:
    void restore();
    int fd_;
    int saved_ = -1;
    int file_ = -1;
    std::string captured_;
};

}  // namespace testsupport
