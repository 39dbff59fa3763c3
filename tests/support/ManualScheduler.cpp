/*
 * Jobs sit in a multimap keyed by due time on a simulated clock that starts at zero; advance()
 * steps that clock from job to job on the calling thread, and now() maps it onto a fixed epoch.
 */
#include "tests/support/ManualScheduler.hpp"

namespace testsupport {

namespace {
const auto kEpoch = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
}

std::shared_ptr<platform::system::ScheduledJob> ManualScheduler::schedule(std::chrono::nanoseconds delay,
                                                                          std::function<void()> job) {
    auto handle = std::make_shared<platform::system::ScheduledJob>();
    std::lock_guard lock(mutex_);
    jobs_.emplace(now_ + delay, Entry{handle, std::move(job)});
    return handle;
}

void ManualScheduler::advance(std::chrono::nanoseconds by) {
    std::unique_lock lock(mutex_);
    const auto until = now_ + by;
    while (!jobs_.empty() && jobs_.begin()->first <= until) {
        now_ = std::max(now_, jobs_.begin()->first);
        Entry e = std::move(jobs_.begin()->second);
        jobs_.erase(jobs_.begin());
        // Released while the job runs, so the job may call schedule() or now() without deadlock; a
        // job it adds that falls due by `until` runs in this same loop.
        lock.unlock();
        if (!honoursCancellation_ || !e.handle->isCancelled()) e.job();
        lock.lock();
    }
    now_ = until;
}

std::size_t ManualScheduler::pendingCount() const {
    std::lock_guard lock(mutex_);
    return jobs_.size();
}

std::chrono::system_clock::time_point ManualScheduler::now() const {
    std::lock_guard lock(mutex_);
    return kEpoch + std::chrono::duration_cast<std::chrono::system_clock::duration>(now_);
}

}  // namespace testsupport
