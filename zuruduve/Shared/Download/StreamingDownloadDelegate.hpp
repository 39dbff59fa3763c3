#pragma once
// Moves one response body straight into a partial file: opens the file when
// a successful head arrives (appending after a 206 that continues exactly
// where the file ends, rewriting otherwise), writes every chunk, reports the
// byte count after each one, and runs a stall watchdog that cancels a
// transfer writing fewer than minStallBytes per stallWindow. With a maximum
// size, a body that would make the file longer (announced or sent) ends the
// transfer before a byte beyond it is written. The waiting call is answered
// exactly once, whatever the order of events.
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/net/HttpStreamDelegate.hpp"
#include "platform/net/HttpTask.hpp"

namespace zuruduve {

class AppLogger;

class StreamingDownloadDelegate final : public platform::net::HttpStreamDelegate,
                                        public std::enable_shared_from_this<StreamingDownloadDelegate> {
public:
    using ProgressCallback = std::function<void(std::int64_t written, std::int64_t expected)>;
    using ResponseCallback = std::function<void(const platform::net::HttpResponse&)>;

    // What a maximum size is: the file's size in the listing, or the ceiling
    // of a file listed without one. Only the error's wording differs.
    enum class SizeLimit { listed, ceiling };

    // Every stall timer of the process fires on one serial queue of this name.
    static constexpr const char* watchdogQueueLabel = "com.zuruduve.download.stall-watchdog";

    // Made only with all its fields, and owned by a shared_ptr (the watchdog
    // holds it weakly). `maximumSize` below 1: the file may grow without bound.
    static std::shared_ptr<StreamingDownloadDelegate> make(std::filesystem::path destination, std::int64_t resumeOffset,
                                                           std::string path, std::int64_t minStallBytes,
                                                           double stallWindow, ProgressCallback onProgress,
                                                           ResponseCallback onResponse, std::int64_t maximumSize = -1,
                                                           SizeLimit limit = SizeLimit::listed);
    ~StreamingDownloadDelegate() override;
    StreamingDownloadDelegate(const StreamingDownloadDelegate&) = delete;
    StreamingDownloadDelegate& operator=(const StreamingDownloadDelegate&) = delete;

    const std::filesystem::path& destination() const { return destination_; }
    std::int64_t resumeOffset() const { return resumeOffset_; }
    const std::string& path() const { return path_; }
    std::int64_t minStallBytes() const { return minStallBytes_; }
    double stallWindow() const { return stallWindow_; }

    // The waiting task was cancelled: mark it and cancel the attached task.
    void cancelWaitingTask();
    // Binds the task and arms the watchdog. When the waiting task was already
    // cancelled, answers the call with CancellationError, cancels the task
    // (which then never runs) and throws that error.
    void attach(std::shared_ptr<platform::net::HttpTask> task);
    // One watchdog tick.
    void checkStall();

    Disposition didReceiveResponse(const platform::net::HttpResponse& response) override;
    void didReceiveData(const char* data, std::size_t size) override;
    // The transfer ended; answers the waiting call unless it was answered already.
    void didComplete(const platform::net::HttpCompletion& completion);
    // The answer: the response of a transfer that ended without error, or the
    // error (stall, write failure, resume mismatch, a body beyond the maximum
    // size: DownloadError::invalidArtifact, transport) thrown.
    platform::net::HttpResponse answer() const;

    // For tests and diagnostics.
    std::int64_t bytesWritten() const;
    std::int64_t expectedTotal() const;
    bool isStalled() const;
    bool isFinished() const;
    bool hasWatchdog() const;

    static const AppLogger& logger();

private:
    StreamingDownloadDelegate(std::filesystem::path destination, std::int64_t resumeOffset, std::string path,
                              std::int64_t minStallBytes, double stallWindow, ProgressCallback onProgress,
                              ResponseCallback onResponse, std::int64_t maximumSize, SizeLimit limit);
    std::exception_ptr tooLong() const;
    void finish(std::optional<platform::net::HttpResponse> response, std::exception_ptr error);
    bool watchdogEnabled() const;

    const std::filesystem::path destination_;
    const std::int64_t resumeOffset_;
    const std::string path_;
    const std::int64_t minStallBytes_;
    const double stallWindow_;
    const ProgressCallback onProgress_;
    const ResponseCallback onResponse_;
    const std::int64_t maximumSize_;
    const SizeLimit limit_;

    struct State {
        std::shared_ptr<platform::net::HttpTask> task;
        int fd = -1;
        std::int64_t bytesWritten = 0;
        std::int64_t expectedTotal = -1;
        std::exception_ptr writeError;
        std::exception_ptr resumeError;  // a 206 that does not continue the file
        bool finished = false;
        std::uint64_t watchdog = 0;  // timer id; 0 when none is armed
        std::int64_t bytesAtWindowStart = 0;
        bool stalled = false;
        bool cancelled = false;
        std::optional<platform::net::HttpResponse> answerResponse;
        std::exception_ptr answerError;
    };
    mutable std::mutex mutex_;
    State state_;
};

}  // namespace zuruduve
