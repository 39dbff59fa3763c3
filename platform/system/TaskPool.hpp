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
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/system/SplitBackoff.hpp"

namespace platform::system {

class TaskPool {
public:
    // `splitWidth`: the threads a split may use, its caller included
    // (0: the workers and the caller).
    explicit TaskPool(std::size_t threads, std::size_t splitWidth = 0);
    ~TaskPool();
    TaskPool(const TaskPool&) = delete;
    TaskPool& operator=(const TaskPool&) = delete;

    // One pool per process, sized once at first use: one thread per CPU the
    // process may use (see ThreadBudget.hpp) but one, for the caller of a split.
    static TaskPool& shared();

    std::size_t threadCount() const noexcept { return threads_.size(); }
    std::size_t splitWidth() const noexcept { return splitWidth_; }
    void submit(std::function<void()> job);
    // Queues `copies` copies of one job under a single lock, waking only
    // the sleeping workers needed.
    void submitCopies(const std::function<void()>& job, std::size_t copies);
    // Runs one queued job on the calling thread; false when the queue was empty.
    bool runPendingJob();
    // Runs fn(c) for every c in [0, chunks): the calling thread and at most
    // `helpers` workers claim chunks one at a time, without a lock, until
    // none is left; returns when all have finished. Sleeping workers are
    // woken only when those awake are fewer than `helpers`. False (nothing
    // run) when every split slot is taken by other splits, or for 2^20
    // chunks or more. fn must not throw.
    bool runSplit(std::size_t chunks, std::size_t helpers, const std::function<void(std::size_t)>& fn);
    // True on one of this pool's worker threads.
    bool isWorkerThread() const noexcept;

    // False while splits should stay on the calling thread: a recent split
    // took longer than its caller alone would have (a machine with more
    // runnable threads than cores, or a CPU share below the pool's size).
    bool helpersAvailable() const noexcept;

    // How long an idle worker keeps polling before it sleeps.
    static constexpr auto kSpin = std::chrono::microseconds(200);
    // Splits that would take a caller alone longer than this always split;
    // smaller ones stay on the caller while SplitBackoff says so.
    static constexpr auto kLargeSplit = std::chrono::milliseconds(1);
    // While no judged split lost lately, splits are judged for SplitBackoff
    // at most this often: a judgement reads the caller's CPU time, two
    // system calls that cost a short split a good share of its time. Slow
    // splits, and every split once one lost (the overloaded machine the
    // backoff is for), are all judged.
    static constexpr auto kJudgeEvery = std::chrono::microseconds(100);

private:
    // An open split: state packs the slot's generation (odd while open) and
    // the helpers still welcome. Its chunks are cut into one run per thread
    // (per place, helpers in the order they joined), each claimed through a
    // word on a line of its own, so threads claim without contending; a
    // thread whose run is done claims from the others'. Every word carries
    // the generation, so a thread that read a stale slot can never claim
    // from its next use. A thread adds the chunks it ran to `done` as it
    // moves from one run to another (once a run, not once a chunk); the
    // owner waits on that line alone.
    static constexpr std::size_t kRuns = 16;
    struct alignas(64) RunWord {
        // generation << 40 | end << 20 | next
        std::atomic<std::uint64_t> word{0};
    };
    struct alignas(64) SplitSlot {
        std::atomic<bool> owned{false};
        std::atomic<std::uint64_t> state{0};
        std::atomic<const std::function<void(std::size_t)>*> fn{nullptr};
        std::atomic<std::size_t> places{0};  // the owner and the helpers welcome at the start
        alignas(64) std::atomic<std::size_t> done{0};
        RunWord runs[kRuns];
    };
    static constexpr std::size_t kSplitSlots = 16;

    void workerLoop();
    bool popJob(std::function<void()>& job);
    // Joins any open split with room for a helper; true when it ran a chunk.
    bool helpSplits();
    using Clock = std::chrono::steady_clock;
    // Runs chunk `first` unless it is kNoChunk (the owner's, claimed as the
    // split opened), then claims and runs chunks of the slot's split, from
    // run `run` first, until none is left; returns the number run. `last`
    // (the last helper to join) clears the slot's wanted_ flag once it
    // holds a chunk.
    static constexpr std::size_t kNoChunk = ~std::size_t{0};
    std::size_t runChunks(std::size_t slot, std::uint64_t generation, std::size_t run, bool last, std::size_t first = kNoChunk);
    // Clears the slot's flag in wanted_: called by a thread that holds an
    // unfinished chunk of the split, so the split cannot have closed.
    void unwant(std::size_t slot) noexcept;
    void noteWait(Clock::duration work, Clock::duration cpu, std::size_t chunksRun, std::size_t chunks, Clock::duration wait,
                  bool woke) noexcept;
    static Clock::duration threadCpuTime() noexcept;
    SplitBackoff backoff_;
    // When the last judged split began (steady clock ticks).
    alignas(64) std::atomic<Clock::rep> judgedAt_{std::numeric_limits<Clock::rep>::min() / 2};
    bool workWaiting() const noexcept;
    // An open split with room for a helper.
    bool splitWanted() const noexcept;

    SplitSlot slots_[kSplitSlots];
    // A flag per slot whose split may want helpers: set when it opens,
    // cleared once its helper places are all taken, or it closes. Idle
    // workers poll this line, and the state of flagged slots only, so a
    // split's claims are not slowed by pollers reading its lines. Plain
    // stores set and clear them: a split's owner starts on its first chunk
    // without waiting for a locked instruction to drain its stores.
    struct alignas(64) WantedFlags {
        std::atomic<std::uint8_t> slot[kSplitSlots]{};
    } wanted_;
    alignas(64) std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    std::vector<std::thread> threads_;
    std::size_t splitWidth_ = 1;
    std::atomic<std::size_t> queued_{0};  // queue_.size(), readable without the lock
    std::atomic<std::size_t> sleeping_{0};  // workers waiting on cv_ (changed under mutex_)
    std::atomic<bool> stopping_{false};
};

// A short pause inside a polling loop (the CPU's spin-wait hint).
inline void spinPause() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    // "yield" is a no-op on most cores; an instruction barrier stalls for
    // tens of cycles without a system call, as x86's pause does.
    __asm__ __volatile__("isb" ::: "memory");
#else
    std::this_thread::yield();
#endif
}

}  // namespace platform::system
