/*
 * Runs delayed jobs one at a time on a single thread. schedule() files a job under its due time
 * and wakes the thread, which sleeps until the earliest is due and runs it with the mutex
 * released. The mutex guards the job map and the stop flag; cancelling only marks the handle, read
 * just before the job would start.
 */
#include "platform/system/Scheduler.hpp"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace platform::system {

namespace {

class TimerThreadScheduler final : public Scheduler {
public:
    TimerThreadScheduler() : thread_([this] { run(); }) {}
    // Jobs still queued are dropped; one already running finishes before join() returns.
    ~TimerThreadScheduler() override {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    std::shared_ptr<ScheduledJob> schedule(std::chrono::nanoseconds delay, std::function<void()> job) override {
        auto handle = std::make_shared<ScheduledJob>();
        const auto now = std::chrono::steady_clock::now();
        // Saturate rather than overflow for very long delays.
        const auto room = std::chrono::steady_clock::time_point::max() - now;
        const auto due = delay >= room ? std::chrono::steady_clock::time_point::max()
                                       : now + std::chrono::duration_cast<std::chrono::steady_clock::duration>(delay);
        {
            std::lock_guard lock(mutex_);
            jobs_.emplace(due, Entry{handle, std::move(job)});
        }
        wake_.notify_all();
        return handle;
    }

private:
    struct Entry {
        std::shared_ptr<ScheduledJob> handle;
        std::function<void()> job;
    };

    void run() {
        std::unique_lock lock(mutex_);
        while (!stop_) {
            if (jobs_.empty()) {
                wake_.wait(lock);
                continue;
            }
            const auto due = jobs_.begin()->first;
            if (std::chrono::steady_clock::now() < due) {
                // A job scheduled meanwhile may be due sooner, so the loop looks at the front
                // again after each wake-up.
                wake_.wait_until(lock, due);
                continue;
            }
            Entry entry = std::move(jobs_.begin()->second);
            jobs_.erase(jobs_.begin());
            // Unlocked so that the job can itself call schedule() without deadlocking.
            lock.unlock();
            if (!entry.handle->isCancelled()) {
                try {
                    entry.job();
                } catch (...) {
                    // A failing job must not end the timer thread.
                }
            }
            // Destroys the job's captures before relocking, as their destructors may call
            // schedule() too.
            entry = {};
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    // Equal due times keep the order they were scheduled in.
    std::multimap<std::chrono::steady_clock::time_point, Entry> jobs_;
    bool stop_ = false;
    // Declared last: the thread starts during construction and uses the members above at once.
    std::thread thread_;
};

}  // namespace

std::shared_ptr<Scheduler> Scheduler::shared() {
    static const std::shared_ptr<Scheduler> instance = std::make_shared<TimerThreadScheduler>();
    return instance;
}

}  // namespace platform::system
