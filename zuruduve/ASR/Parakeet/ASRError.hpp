#pragma once
// The error of the recognisers.
#include <exception>
#include <filesystem>
#include <string>

#include "platform/system/Error.hpp"

namespace zuruduve {

class ASRError : public Error {
public:
    enum class Kind {
        processingFailed, unsupportedPlatform, streamingConversionFailed, fileAccessFailed,
        encoderInstantiationFailed, notInitialized, invalidAudioData, modelLoadFailed, modelCompilationFailed,
    };

    static ASRError processingFailed(std::string message);
    static ASRError unsupportedPlatform(std::string message);
    // `underlying` is kept; its what() goes into the description.
    static ASRError streamingConversionFailed(std::exception_ptr underlying);
    static ASRError fileAccessFailed(std::filesystem::path url, std::exception_ptr underlying);
    static ASRError encoderInstantiationFailed(std::string message);
    static ASRError notInitialized();
    static ASRError invalidAudioData();
    static ASRError modelLoadFailed();
    static ASRError modelCompilationFailed();

    Kind kind() const noexcept { return kind_; }
    // The payload message of processingFailed, unsupportedPlatform and
    // encoderInstantiationFailed; empty otherwise.
    const std::string& detail() const noexcept { return detail_; }
    const std::filesystem::path& url() const noexcept { return url_; }
    const std::exception_ptr& underlying() const noexcept { return underlying_; }
    // The text callers show or log; the same as what().
    const std::string& errorDescription() const noexcept { return message(); }

private:
    ASRError(Kind kind, std::string text) : Error(std::move(text)), kind_(kind) {}
    Kind kind_;
    std::string detail_;
    std::filesystem::path url_;
    std::exception_ptr underlying_;
};

}  // namespace zuruduve
