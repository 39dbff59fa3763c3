#pragma once
// Failures of reading audio files.
#include <string>

#include "platform/system/Error.hpp"

namespace platform::audio {

class AudioFileError : public zuruduve::Error {
public:
    enum class Kind {
        openFailed,         // the file could not be opened (the system error is in the text)
        unsupportedFormat,  // the decoder does not know the file's format
        readFailed,         // decoding failed part-way
    };

    static AudioFileError openFailed(const std::string& path, int systemError);
    static AudioFileError unsupportedFormat(const std::string& path, const std::string& detail);
    static AudioFileError readFailed(const std::string& path, const std::string& detail);

    Kind kind() const noexcept { return kind_; }
    const std::string& path() const noexcept { return path_; }
    // errno for openFailed, 0 otherwise.
    int systemError() const noexcept { return systemError_; }

private:
    AudioFileError(Kind kind, std::string path, std::string text)
        : Error(std::move(text)), kind_(kind), path_(std::move(path)) {}
    Kind kind_;
    std::string path_;
    int systemError_ = 0;
};

}  // namespace platform::audio
