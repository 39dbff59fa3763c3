#pragma once
#include <exception>
#include <string>
#include <vector>

#include "platform/system/Error.hpp"

namespace zuruduve {

// The one error of listing, downloading, caching and loading models.
class DownloadError : public Error {
public:
    enum class Kind {
        rateLimited, downloadFailed, modelNotFound, htmlErrorResponse, invalidArtifact,
        stalled, networkDisabled, modelMissing, invalidResponse,
    };

    static DownloadError rateLimited(int statusCode, std::string message);
    // `underlying` is kept for classification; its what() is the description.
    static DownloadError downloadFailed(std::string path, std::exception_ptr underlying);
    static DownloadError modelNotFound(std::string path);
    static DownloadError htmlErrorResponse(std::string path, std::string snippet);
    static DownloadError invalidArtifact(std::string path, std::string reason);
    static DownloadError stalled(std::string path, double window);
    static DownloadError networkDisabled(std::string operation);
    static DownloadError modelMissing(std::string repo, std::vector<std::string> missing);
    static DownloadError invalidResponse();

    Kind kind() const noexcept { return kind_; }
    int statusCode() const noexcept { return statusCode_; }
    const std::string& path() const noexcept { return path_; }  // or repo / operation
    const std::string& detail() const noexcept { return detail_; }  // message, snippet or reason
    // The same fields under the names of the cases that carry them.
    const std::string& repo() const noexcept { return path_; }
    const std::string& operation() const noexcept { return path_; }
    const std::string& snippet() const noexcept { return detail_; }
    const std::string& reason() const noexcept { return detail_; }
    const std::string& rateLimitMessage() const noexcept { return detail_; }
    double window() const noexcept { return window_; }
    const std::vector<std::string>& missing() const noexcept { return missing_; }
    const std::exception_ptr& underlying() const noexcept { return underlying_; }

private:
    DownloadError(Kind kind, std::string text) : Error(std::move(text)), kind_(kind) {}
    Kind kind_;
    int statusCode_ = 0;
    std::string path_;
    std::string detail_;
    double window_ = 0;
    std::vector<std::string> missing_;
    std::exception_ptr underlying_;
};

// The description of any exception_ptr's error ("unknown error" for non-std ones).
std::string describeError(const std::exception_ptr& error);

}  // namespace zuruduve
