#pragma once
// A file pump's clock for tests: time moves only when the pump waits, each
// wait jumping straight to its deadline, so the pump runs as fast as it can
// while keeping its schedule. After `limit` waits it holds still until the
// pump is cancelled.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <stop_token>
#include <vector>

#include "programs/lumenhall-voice/FilePump.hpp"

namespace voicefakes {

class FakePumpClock : public lumenhall::FilePump::Clock {
public:
    using TimePoint = lumenhall::FilePump::TimePoint;

    explicit FakePumpClock(std::size_t limit) : limit_(limit) {}
    TimePoint now() override {
        std::lock_guard lock(mutex_);
        return now_;
    }
    void waitUntil(TimePoint deadline, std::stop_token stop) override {
        std::unique_lock lock(mutex_);
        deadlines_.push_back(deadline);
        if (deadlines_.size() >= limit_) {
            held_.notify_all();
            cv_.wait(lock, stop, [] { return false; });
            return;
        }
        if (deadline > now_) now_ = deadline;
    }
    void advance(std::chrono::nanoseconds by) {
        std::lock_guard lock(mutex_);
        now_ += by;
    }
    // Waits (for real, at most 30 s) until the pump has used up its waits.
    bool waitUntilHeld() {
        std::unique_lock lock(mutex_);
        return held_.wait_for(lock, std::chrono::seconds(30), [&] { return deadlines_.size() >= limit_; });
    }
    std::vector<TimePoint> deadlines() {
        std::lock_guard lock(mutex_);
        return deadlines_;
    }
    const TimePoint start = TimePoint(std::chrono::hours(100));

private:
    std::mutex mutex_;
    std::condition_variable_any cv_;
    std::condition_variable_any held_;
    TimePoint now_ = start;
    std::vector<TimePoint> deadlines_;
    std::size_t limit_;
};

}  // namespace voicefakes
