#pragma once
// The progress of one download whose files run concurrently: byte counts of
// the files in flight and of the finished ones under one lock, reported as a
// fraction that never goes down. Reports are handed to the handler in the
// order they were computed, after that lock is released, by one thread at a
// time.
#include <cstdint>
#include <functional>
#include <memory>

#include "zuruduve/Shared/Download/ProgressReporter.hpp"

namespace zuruduve {

class ConcurrentProgress {
public:
    // `totalBytes`: the listed sizes of all files, negative ones as 0.
    ConcurrentProgress(ProgressReporter reporter, std::int64_t totalBytes, int totalFiles);

    // A byte callback for one file; empty when the reporter has no handler.
    // Silent when the total is not published. It shares the counters, so it
    // may outlive this object.
    ByteProgressCallback liveBytesCallback(int fileIndex) const;

    // Records a finished file (its listed size, negative as 0), reports, and
    // returns the number of files completed so far. `counted`, when given,
    // runs with that number under the counters' lock, so what it does (a
    // log line) comes in the order of the counts; it must not call back
    // into this object or into the caller's handler.
    int fileCompleted(int fileIndex, std::int64_t size, const std::function<void(int)>& counted = {}) const;

    std::int64_t totalBytes() const noexcept;
    int totalFiles() const noexcept;
    // The highest fraction reported so far.
    double maxFraction() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace zuruduve
