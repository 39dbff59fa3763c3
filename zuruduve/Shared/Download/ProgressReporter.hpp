#pragma once
// Turns file and byte counts of one download into DownloadProgress reports
// over a share (the download-phase weight) of the 0...1 range, so that a
// following phase (loading) can fill the rest.
#include <cstdint>
#include <functional>

#include "zuruduve/Shared/Download/DownloadProgress.hpp"

namespace zuruduve {

// (bytes of the current file so far, expected total or -1); the second value
// is not used here.
using ByteProgressCallback = std::function<void(std::int64_t written, std::int64_t expected)>;

struct ProgressReporter {
    DownloadProgressHandler handler;  // may be empty: nothing is reported
    double downloadPhaseWeight = 1.0;

    // C of N files and B of T bytes done: weight * (B / T), or C / N when the
    // sizes are not published (T < 1), 1 for no files; capped at 1. Keeps no
    // memory: a later report may be lower.
    void reportFileProgress(int completedFiles, int totalFiles, std::int64_t completedBytes,
                            std::int64_t totalBytes) const;

    // A byte callback for the file with this index in a sequential download:
    // reports weight * (baseBytes + b) / totalBytes with `fileIndex` completed
    // files. Empty without a handler; silent when totalBytes < 1.
    ByteProgressCallback liveBytesCallback(std::int64_t baseBytes, std::int64_t totalBytes, int fileIndex,
                                           int totalFiles) const;

    // The fraction rule above, unweighted.
    static double fraction(int completedFiles, int totalFiles, std::int64_t completedBytes, std::int64_t totalBytes);

    // Wraps `handler` so that the fraction it receives never goes below the
    // highest one passed on before (the phase is passed on unchanged). Reports
    // are delivered one at a time, in the order they came, and no lock is
    // held while the handler runs: a report made while another thread is in
    // the handler (or from inside the handler) is handed over by the thread
    // already delivering, right after. Empty in, empty out.
    static DownloadProgressHandler monotone(DownloadProgressHandler handler);
};

// a + b for non-negative values, held at INT64_MAX instead of overflowing.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b);

}  // namespace zuruduve
