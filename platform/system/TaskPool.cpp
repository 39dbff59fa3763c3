#include "platform/system/TaskPool.hpp"

#include <algorithm>
#include <chrono>

#include "platform/system/ThreadBudget.hpp"

namespace platform::system {

namespace {
thread_local const TaskPool* tlsWorkerOf = nullptr;
}

TaskPool::TaskPool(std::size_t threads) {
    threads = std::max<std::size_t>(threads, 1);
    threads_.reserve(threads);
    for (std::size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { workerLoop(); });
}

TaskPool::~TaskPool() {
    {
        std::lock_guard lock(mutex_);
        stopping_.store(true, std::memory_order_release);
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
}

TaskPool& TaskPool::shared() {
    // Leaked on purpose: workers may still be finishing when static destructors run.
    static TaskPool* pool = new TaskPool(processThreadBudget());
    return *pool;
}

void TaskPool::submit(std::function<void()> job) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(job));
        queued_.fetch_add(1, std::memory_order_release);
        wake = sleeping_ > 0;
    }
    if (wake) cv_.notify_one();
}

void TaskPool::submitCopies(const std::function<void()>& job, std::size_t copies) {
    if (copies == 0) return;
    std::size_t wake = 0;
    {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < copies; ++i) queue_.push_back(job);
        queued_.fetch_add(copies, std::memory_order_release);
        wake = std::min(sleeping_, copies);
    }
    if (wake == copies || wake > 1) cv_.notify_all();
    else if (wake == 1) cv_.notify_one();
}

bool TaskPool::popJob(std::function<void()>& job) {
    if (queue_.empty()) return false;
    job = std::move(queue_.front());
    queue_.pop_front();
    queued_.fetch_sub(1, std::memory_order_relaxed);
    return true;
}

bool TaskPool::runPendingJob() {
    // Waiters poll here in a loop: look before taking the lock the workers need.
    if (queued_.load(std::memory_order_acquire) == 0) return false;
    std::function<void()> job;
    {
        std::lock_guard lock(mutex_);
        if (!popJob(job)) return false;
    }
    job();
    return true;
}

bool TaskPool::isWorkerThread() const noexcept { return tlsWorkerOf == this; }

void TaskPool::workerLoop() {
    tlsWorkerOf = this;
    for (;;) {
        // Poll for a while before sleeping; the clock is read every few
        // dozen pauses only. A worker that loses the race for a job polls again.
        bool timedOut = false;
        if (queued_.load(std::memory_order_acquire) == 0) {
            const auto until = std::chrono::steady_clock::now() + kSpin;
            for (unsigned i = 1; queued_.load(std::memory_order_acquire) == 0 && !stopping_.load(std::memory_order_relaxed); ++i) {
                spinPause();
                if (i % 32 == 0 && std::chrono::steady_clock::now() >= until) {
                    timedOut = true;
                    break;
                }
            }
        }
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            while (!popJob(job)) {
                if (stopping_.load(std::memory_order_relaxed)) return;
                if (!timedOut) break;
                ++sleeping_;
                cv_.wait(lock);
                --sleeping_;
            }
        }
        if (job) job();
    }
}

}  // namespace platform::system
