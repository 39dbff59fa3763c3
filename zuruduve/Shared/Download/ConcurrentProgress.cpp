/*
 * Turns the byte and file counts of concurrent downloads into one stream of progress reports. The
 * object and its byte callbacks hold the same State through a shared pointer, so a callback still
 * running keeps the counters alive. A byte update or a finished file changes the counters under
 * the mutex and posts a report there; the handler is reached through ProgressDelivery once the
 * lock is gone. Without a handler no delivery exists and the counters are still kept.
 */
#include "zuruduve/Shared/Download/ConcurrentProgress.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include "zuruduve/Shared/Download/ProgressDelivery.hpp"

namespace zuruduve {

struct ConcurrentProgress::State {
    ProgressReporter reporter;
    std::int64_t totalBytes = 0;
    int totalFiles = 0;
    // Posted under `mutex`, so in the order computed; handed to the handler
    // after it is released.
    std::unique_ptr<ProgressDelivery> delivery;

    std::mutex mutex;
    // Guarded by `mutex`.
    std::map<int, std::int64_t> inFlightBytes;
    std::int64_t completedBytes = 0;
    int completedFiles = 0;
    double maxFraction = 0;

    // Lock held: computes, holds at the highest value so far and posts; the
    // caller delivers once the lock is gone.
    void postLocked(int phaseFiles) {
        std::int64_t bytes = completedBytes;
        for (const auto& entry : inFlightBytes) bytes = saturatingAdd(bytes, entry.second);
        double value = reporter.downloadPhaseWeight * ProgressReporter::fraction(phaseFiles, totalFiles, bytes, totalBytes);
        // A file that starts over lowers its in-flight count and so the sum; with 0.4 already
        // reported, a computed 0.3 is posted as 0.4.
        value = std::max(value, maxFraction);
        maxFraction = value;
        if (delivery) delivery->post(DownloadProgress{value, DownloadPhase::downloading(phaseFiles, totalFiles)});
    }
    void deliver() const {
        if (delivery) delivery->deliver();
    }
};

ConcurrentProgress::ConcurrentProgress(ProgressReporter reporter, std::int64_t totalBytes, int totalFiles)
    : state_(std::make_shared<State>()) {
    state_->reporter = std::move(reporter);
    state_->totalBytes = totalBytes;
    state_->totalFiles = totalFiles;
    if (state_->reporter.handler) state_->delivery = std::make_unique<ProgressDelivery>(state_->reporter.handler);
}

ByteProgressCallback ConcurrentProgress::liveBytesCallback(int fileIndex) const {
    if (!state_->reporter.handler) return nullptr;
    return [s = state_, fileIndex](std::int64_t written, std::int64_t) {
        // With no total there is no byte fraction to report, so live updates stop here; finished
        // files still report.
        if (s->totalBytes <= 0) return;
        {
            std::lock_guard lock(s->mutex);
            s->inFlightBytes[fileIndex] = std::max<std::int64_t>(written, 0);
            s->postLocked(s->completedFiles);
        }
        s->deliver();
    };
}

int ConcurrentProgress::fileCompleted(int fileIndex, std::int64_t size, const std::function<void(int)>& counted) const {
    int completed;
    {
        std::lock_guard lock(state_->mutex);
        // The in-flight bytes go before the listed size is added, or a finished file of 100 bytes
        // would count as 200.
        state_->inFlightBytes.erase(fileIndex);
        state_->completedBytes = saturatingAdd(state_->completedBytes, size);
        completed = ++state_->completedFiles;
        state_->postLocked(completed);
        if (counted) counted(completed);
    }
    // Outside the lock, so a handler that asks for maxFraction() does not deadlock.
    state_->deliver();
    return completed;
}

std::int64_t ConcurrentProgress::totalBytes() const noexcept { return state_->totalBytes; }
int ConcurrentProgress::totalFiles() const noexcept { return state_->totalFiles; }

double ConcurrentProgress::maxFraction() const {
    std::lock_guard lock(state_->mutex);
    return state_->maxFraction;
}

}  // namespace zuruduve
