#include "platform/system/TaskPool.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/system/ThreadBudget.hpp"

namespace platform::system {

namespace {
thread_local const TaskPool* tlsWorkerOf = nullptr;

// SplitSlot::state: generation << 40 | helpers welcome << 32 | next chunk.
constexpr unsigned kGenerationShift = 40, kHelperShift = 32;
constexpr std::uint64_t kNextMask = (std::uint64_t{1} << kHelperShift) - 1, kHelperMask = 0xFF;
std::uint64_t generationOf(std::uint64_t s) { return s >> kGenerationShift; }
std::uint64_t helpersOf(std::uint64_t s) { return (s >> kHelperShift) & kHelperMask; }
}  // namespace

TaskPool::TaskPool(std::size_t threads, std::size_t splitWidth) {
    threads = std::max<std::size_t>(threads, 1);
    splitWidth_ = splitWidth == 0 ? threads + 1 : splitWidth;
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
    // A split's caller works too, so one worker fewer than the budget keeps
    // spinning workers and the caller from taking turns on the CPUs.
    static TaskPool* pool = [] {
        const std::size_t budget = processThreadBudget();
        return new TaskPool(std::max<std::size_t>(budget, 2) - 1, budget);
    }();
    return *pool;
}

void TaskPool::submit(std::function<void()> job) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(job));
        queued_.fetch_add(1, std::memory_order_release);
        wake = sleeping_.load(std::memory_order_relaxed) > 0;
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
        wake = std::min(sleeping_.load(std::memory_order_relaxed), copies);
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

bool TaskPool::splitWanted() const noexcept {
    if (openSplits_.load(std::memory_order_acquire) == 0) return false;
    for (const auto& slot : slots_) {
        const std::uint64_t s = slot.state.load(std::memory_order_acquire);
        if ((generationOf(s) & 1) && helpersOf(s) > 0 && (s & kNextMask) < slot.chunks.load(std::memory_order_relaxed)) return true;
    }
    return false;
}

bool TaskPool::workWaiting() const noexcept { return queued_.load(std::memory_order_acquire) != 0 || splitWanted(); }

std::size_t TaskPool::claimChunks(SplitSlot& slot, std::uint64_t generation) {
    for (std::size_t ran = 0;; ++ran) {
        std::uint64_t s = slot.state.load(std::memory_order_acquire);
        if (generationOf(s) != generation) return ran;
        const std::size_t chunks = slot.chunks.load(std::memory_order_relaxed);
        const auto* fn = slot.fn.load(std::memory_order_relaxed);
        const std::uint64_t c = s & kNextMask;
        if (c >= chunks) return ran;
        // Both were read under this generation; the claim below fails if the
        // slot has moved on since.
        if (!slot.state.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel)) {
            --ran;
            continue;
        }
        (*fn)(static_cast<std::size_t>(c));
        slot.done.fetch_add(1, std::memory_order_release);
    }
}

bool TaskPool::helpSplits() {
    if (openSplits_.load(std::memory_order_acquire) == 0) return false;
    bool ran = false;
    for (auto& slot : slots_) {
        std::uint64_t s = slot.state.load(std::memory_order_acquire);
        // Join while the split is open, has unclaimed chunks and wants helpers.
        while ((generationOf(s) & 1) && helpersOf(s) > 0 && (s & kNextMask) < slot.chunks.load(std::memory_order_relaxed)) {
            if (slot.state.compare_exchange_weak(s, s - (std::uint64_t{1} << kHelperShift), std::memory_order_acq_rel)) {
                claimChunks(slot, generationOf(s));
                ran = true;
                break;
            }
        }
    }
    return ran;
}

bool TaskPool::runSplit(std::size_t chunks, std::size_t helpers, const std::function<void(std::size_t)>& fn) {
    if (chunks == 0) return true;
    if (chunks > kNextMask) return false;
    SplitSlot* slot = nullptr;
    for (auto& candidate : slots_)
        if (!candidate.owned.load(std::memory_order_relaxed) && !candidate.owned.exchange(true, std::memory_order_acquire)) {
            slot = &candidate;
            break;
        }
    if (!slot) return false;
    const std::uint64_t open = generationOf(slot->state.load(std::memory_order_relaxed)) + 1;
    slot->fn.store(&fn, std::memory_order_relaxed);
    slot->chunks.store(chunks, std::memory_order_relaxed);
    slot->done.store(0, std::memory_order_relaxed);
    slot->state.store(open << kGenerationShift | std::min<std::uint64_t>(helpers, kHelperMask) << kHelperShift,
                      std::memory_order_release);
    openSplits_.fetch_add(1, std::memory_order_seq_cst);
    const bool woke = helpers > 0 && sleeping_.load(std::memory_order_seq_cst) > 0;
    if (woke) {
        std::lock_guard lock(mutex_);
        cv_.notify_all();
    }
    const auto start = Clock::now();
    const auto cpuStart = threadCpuTime();
    const std::size_t mine = claimChunks(*slot, open);
    const auto claimed = Clock::now();
    const auto cpu = threadCpuTime() - cpuStart;
    // Wait for chunks other threads claimed; they never wait on this one.
    for (unsigned spins = 0; slot->done.load(std::memory_order_acquire) != chunks;) {
        if (++spins < 1u << 14) spinPause();
        else std::this_thread::yield();
    }
    noteWait(claimed - start, cpu, mine, chunks, Clock::now() - claimed, woke);
    slot->state.store((open + 1) << kGenerationShift, std::memory_order_release);
    openSplits_.fetch_sub(1, std::memory_order_relaxed);
    slot->owned.store(false, std::memory_order_release);
    return true;
}

TaskPool::Clock::duration TaskPool::threadCpuTime() noexcept {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec));
}

bool TaskPool::helpersAvailable() const noexcept { return !backoff_.solo(Clock::now()); }

void TaskPool::noteWait(Clock::duration work, Clock::duration cpu, std::size_t chunksRun, std::size_t chunks,
                        Clock::duration wait, bool woke) noexcept {
    if (chunksRun == 0) return;
    // The caller's CPU time per chunk prices the whole split run alone; a
    // split that took longer lost to running alone.
    const auto alone = cpu * static_cast<long>(chunks) / static_cast<long>(chunksRun);
    // A split this large gains from any helper that turns up.
    if (alone > kLargeSplit) return;
    // Workers woken from sleep pay their wake-up once; that alone says
    // nothing about the CPUs the pool has.
    if (const auto lost = SplitBackoff::verdict(work + wait, alone, woke)) backoff_.record(*lost, Clock::now());
}

void TaskPool::workerLoop() {
    tlsWorkerOf = this;
    for (;;) {
        // Poll for a while before sleeping; the clock is read every few
        // dozen pauses only. A worker that loses the race for a job polls again.
        bool timedOut = false;
        if (!workWaiting()) {
            const auto until = std::chrono::steady_clock::now() + kSpin;
            for (unsigned i = 1; !workWaiting() && !stopping_.load(std::memory_order_relaxed); ++i) {
                spinPause();
                if (i % 32 == 0 && std::chrono::steady_clock::now() >= until) {
                    timedOut = true;
                    break;
                }
            }
        }
        if (helpSplits()) continue;
        // Lost the race for the split or the job: poll again, the clock restarted.
        if (queued_.load(std::memory_order_acquire) == 0 && !timedOut && !stopping_.load(std::memory_order_relaxed)) continue;
        std::function<void()> job;
        {
            std::unique_lock lock(mutex_);
            while (!popJob(job)) {
                if (stopping_.load(std::memory_order_relaxed)) return;
                if (!timedOut) break;
                sleeping_.fetch_add(1, std::memory_order_seq_cst);
                if (!splitWanted()) cv_.wait(lock);
                sleeping_.fetch_sub(1, std::memory_order_relaxed);
                if (splitWanted()) break;
            }
        }
        if (job) job();
    }
}

}  // namespace platform::system
