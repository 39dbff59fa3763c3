#pragma once
// The process-wide worker pool. Threads that wait on pool work (a TaskGroup
// collecting results) run queued jobs themselves meanwhile, so nested groups
// cannot starve the pool.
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
    // Runs one queued job on the calling thread; false when the queue was empty.
    bool runPendingJob();
    // True on one of this pool's worker threads.
    bool isWorkerThread() const noexcept;

private:
    void workerLoop();
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    bool stopping_ = false;
};

}  // namespace platform::system
