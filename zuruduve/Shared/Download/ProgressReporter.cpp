/*
 * Converts file and byte counts into weighted fractions and passes them to a handler. Bytes decide
 * the fraction when a total is known, and file counts stand in otherwise. The reporter itself
 * remembers nothing; ordering and the never-falling fraction come from the ProgressDelivery that
 * monotone wraps around a handler.
 */
#include "zuruduve/Shared/Download/ProgressReporter.hpp"

#include <algorithm>
#include <limits>
#include <memory>

#include "zuruduve/Shared/Download/ProgressDelivery.hpp"

namespace zuruduve {

// Negative inputs count as 0, so an unpublished size of -1 adds nothing: 500 and -1 give 500.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    constexpr auto maxValue = std::numeric_limits<std::int64_t>::max();
    a = std::max<std::int64_t>(a, 0);
    b = std::max<std::int64_t>(b, 0);
    // The test subtracts instead of adding because signed overflow is undefined; with b at least
    // 0, the subtraction cannot overflow.
    return a > maxValue - b ? maxValue : a + b;
}

double ProgressReporter::fraction(int completedFiles, int totalFiles, std::int64_t completedBytes,
                                  std::int64_t totalBytes) {
    // Guards the division below and makes an empty download complete. With 3 of 4 files done and
    // no byte total, the result is 0.75; 150 of 100 bytes is capped at 1.
    if (totalFiles < 1) return 1.0;
    double f = totalBytes < 1 ? static_cast<double>(completedFiles) / static_cast<double>(totalFiles)
                              : static_cast<double>(completedBytes) / static_cast<double>(totalBytes);
    return std::min(f, 1.0);
}

void ProgressReporter::reportFileProgress(int completedFiles, int totalFiles, std::int64_t completedBytes,
                                          std::int64_t totalBytes) const {
    if (!handler) return;
    handler(DownloadProgress{downloadPhaseWeight * fraction(completedFiles, totalFiles, completedBytes, totalBytes),
                             DownloadPhase::downloading(completedFiles, totalFiles)});
}

ByteProgressCallback ProgressReporter::liveBytesCallback(std::int64_t baseBytes, std::int64_t totalBytes,
                                                         int fileIndex, int totalFiles) const {
    if (!handler) return nullptr;
    // Captures copies rather than the reporter, so the callback may outlive it. For a base of 300,
    // 100 bytes written, a total of 800 and weight 0.5, it reports 0.25.
    return [h = handler, weight = downloadPhaseWeight, baseBytes, totalBytes, fileIndex, totalFiles](
               std::int64_t written, std::int64_t) {
        const std::int64_t done = saturatingAdd(baseBytes, written);
        if (totalBytes < 1) return;
        double f = totalFiles < 1 ? 1.0
                                  : std::min(1.0, static_cast<double>(done) / static_cast<double>(totalBytes));
        h(DownloadProgress{weight * f, DownloadPhase::downloading(fileIndex, totalFiles)});
    };
}

DownloadProgressHandler ProgressReporter::monotone(DownloadProgressHandler handler) {
    if (!handler) return nullptr;
    // Posted and handed over without a lock held across the handler, so a
    // report from inside it (or from another thread meanwhile) waits its turn.
    auto delivery = std::make_shared<ProgressDelivery>(std::move(handler));
    // Copies of the returned handler share one delivery, and so one queue and one highest
    // fraction. Posting comes first, so that whichever thread is delivering finds the report.
    return [delivery](const DownloadProgress& progress) {
        delivery->post(progress);
        delivery->deliver();
    };
}

}  // namespace zuruduve
