#pragma once
// A scheduler whose time moves only when a test advances it: jobs due by
// then run on the test's thread, in due order. Its clock() gives the
// matching wall-clock time for timestamps.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "platform/system/Scheduler.hpp"

namespace testsupport {

class ManualScheduler final : public platform::system::Scheduler {
public:
    std::shared_ptr<platform::system::ScheduledJob> schedule(std::chrono::nanoseconds delay,
                                                             std::function<void()> job) override;
    // Moves time on, running every job due by then that was not cancelled.
    void advance(std::chrono::nanoseconds by);
    void advance(double seconds) { advance(std::chrono::nanoseconds(static_cast<long long>(seconds * 1e9))); }
    // Jobs scheduled and not yet run or dropped (cancelled ones included).
    std::size_t pendingCount() const;
    // Off: cancelled jobs run anyway (a cancellation that came too late).
    void setHonoursCancellation(bool on) { honoursCancellation_ = on; }
    std::chrono::system_clock::time_point now() const;
    std::function<std::chrono::system_clock::time_point()> clock() {
        return [this] { return now(); };
    }

private:
    struct Entry {
        std::shared_ptr<platform::system::ScheduledJob> handle;
        std::function<void()> job;
    };
    mutable std::mutex mutex_;
    std::chrono::nanoseconds now_{0};
    bool honoursCancellation_ = true;
    std::multimap<std::chrono::nanoseconds, Entry> jobs_;
};

}  // namespace testsupport
