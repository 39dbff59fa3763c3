#include "platform/accel/MatrixParallel.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/system/TaskPool.hpp"

namespace platform::accel {

namespace {
std::atomic<std::size_t> gMaxParallelism{0};

struct SplitState {
    std::atomic<std::size_t> remaining{0};
    std::mutex mutex;
    std::exception_ptr error;
    void fail(std::exception_ptr e) {
        std::lock_guard lock(mutex);
        if (!error) error = std::move(e);
    }
};
}  // namespace

std::size_t poolThreads() noexcept {
    const std::size_t pool = platform::system::TaskPool::shared().threadCount();
    const std::size_t cap = gMaxParallelism.load(std::memory_order_relaxed);
    return cap == 0 ? pool : std::min(pool, cap);
}

void setMaxParallelism(std::size_t threads) noexcept { gMaxParallelism.store(threads, std::memory_order_relaxed); }

void parallelFor(std::size_t count, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& fn) {
    if (count == 0) return;
    grain = std::max<std::size_t>(grain, 1);
    std::size_t chunks = std::min(poolThreads(), (count + grain - 1) / grain);
    if (chunks <= 1) {
        fn(0, count);
        return;
    }
    auto& pool = platform::system::TaskPool::shared();
    auto state = std::make_shared<SplitState>();
    state->remaining.store(chunks - 1, std::memory_order_relaxed);
    const std::size_t base = count / chunks, extra = count % chunks;
    auto bounds = [&](std::size_t c) {
        const std::size_t b = c * base + std::min(c, extra);
        return std::pair{b, b + base + (c < extra ? 1 : 0)};
    };
    for (std::size_t c = 1; c < chunks; ++c) {
        const auto range = bounds(c);
        pool.submit([state, &fn, b = range.first, e = range.second] {
            try {
                fn(b, e);
            } catch (...) {
                state->fail(std::current_exception());
            }
            state->remaining.fetch_sub(1, std::memory_order_acq_rel);
        });
    }
    try {
        auto [b, e] = bounds(0);
        fn(b, e);
    } catch (...) {
        state->fail(std::current_exception());
    }
    while (state->remaining.load(std::memory_order_acquire) != 0) {
        if (!pool.runPendingJob()) std::this_thread::yield();
    }
    if (state->error) std::rethrow_exception(state->error);
}

}  // namespace platform::accel
