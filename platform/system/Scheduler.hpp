#pragma once
// Runs small jobs after a delay, for timers (debounces and the like). The
// shared scheduler is one process-wide timer thread; tests inject a manual
// one and advance its time instead of sleeping.
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace platform::system {

// A scheduled job; cancel() before it is due keeps it from running.
class ScheduledJob {
public:
    void cancel() noexcept { cancelled_.store(true, std::memory_order_relaxed); }
    bool isCancelled() const noexcept { return cancelled_.load(std::memory_order_relaxed); }

private:
    std::atomic<bool> cancelled_{false};
};

class Scheduler {
public:
    virtual ~Scheduler() = default;
    // Runs `job` once, `delay` from now, on the scheduler's thread, unless
    // the returned handle is cancelled first.
    virtual std::shared_ptr<ScheduledJob> schedule(std::chrono::nanoseconds delay, std::function<void()> job) = 0;

    // The process-wide timer thread (started on first use).
    static std::shared_ptr<Scheduler> shared();
};

}  // namespace platform::system
