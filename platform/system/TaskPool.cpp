#include "platform/system/TaskPool.hpp"

#include <algorithm>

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
        stopping_ = true;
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
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(job));
    }
    cv_.notify_one();
}

bool TaskPool::runPendingJob() {
    std::function<void()> job;
    {
        std::lock_guard lock(mutex_);
        if (queue_.empty()) return false;
        job = std::move(queue_.front());
        queue_.pop_front();
    }
    job();
    return true;
}

bool TaskPool::isWorkerThread() const noexcept { return tlsWorkerOf == this; }

void TaskPool::workerLoop() {
    tlsWorkerOf = this;
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            cv_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (queue_.empty()) return;
            job = std::move(queue_.front());
            queue_.pop_front();
        }
        job();
    }
}

}  // namespace platform::system
