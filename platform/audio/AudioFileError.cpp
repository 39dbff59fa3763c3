/*
 * Builds the exceptions for the three ways reading can fail, each with its kind, the path and a
 * readable message put together here.
 */
#include "platform/audio/AudioFileError.hpp"

#include <cstring>

namespace platform::audio {

AudioFileError AudioFileError::openFailed(const std::string& path, int systemError) {
    AudioFileError e(Kind::openFailed, path, "Cannot open audio file " + path + ": " + std::strerror(systemError));
    // Only this factory sets the code; the other two leave it 0.
    e.systemError_ = systemError;
    return e;
}

AudioFileError AudioFileError::unsupportedFormat(const std::string& path, const std::string& detail) {
    // An empty detail drops the parentheses as well.
    return AudioFileError(Kind::unsupportedFormat, path,
                          "Unsupported audio format in " + path + (detail.empty() ? "" : " (" + detail + ")"));
}

AudioFileError AudioFileError::readFailed(const std::string& path, const std::string& detail) {
    return AudioFileError(Kind::readFailed, path, "Failed to read audio from " + path + ": " + detail);
}

}  // namespace platform::audio
