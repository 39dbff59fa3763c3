#pragma once
// The process-wide worker pool. Threads that wait on pool work (a TaskGroup
// collecting results) run queued jobs themselves meanwhile, so nested groups
// cannot starve the pool. An idle worker polls the queue for a short while
// before it sleeps: a burst of small jobs (one split product after another)
// then starts in well under a microsecond instead of waiting for a wake-up.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::system {

class TaskPool {
public:
    explicit TaskPool(std::size_t threads);
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // One pool per process, with one thread per CPU the process may use
    // (see ThreadBudget.hpp), sized once at first use.
    static TaskPool& shared();

    std::size_t threadCount() const noexcept { return threads_.size(); }
    void submit(std::function<void()> job);
    // Queues `copies` copies of one job under a single lock, waking only
    // the sleeping workers needed.
    void submitCopies(const std::function<void()>& job, std::size_t copies);
    // Runs one queued job on the calling thread; false when the queue was empty.
    bool runPendingJob();
    // True on one of this pool's worker threads.
    bool isWorkerThread() const noexcept;

    // How long an idle worker keeps polling before it sleeps.
    static constexpr auto kSpin = std::chrono::microseconds(100);

private:
    void workerLoop();
    bool popJob(std::function<void()>& job);
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    std::atomic<std::size_t> queued_{0};  // queue_.size(), readable without the lock
    std::size_t sleeping_ = 0;            // workers waiting on cv_ (under mutex_)
    std::atomic<bool> stopping_{false};
};

// A short pause inside a polling loop (the CPU's spin-wait hint).
inline void spinPause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

}  // namespace platform::system
