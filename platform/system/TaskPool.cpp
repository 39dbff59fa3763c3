#include "platform/system/TaskPool.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "platform/system/ThreadBudget.hpp"

namespace platform::system {

namespace {
thread_local const TaskPool* tlsWorkerOf = nullptr;

// SplitSlot::state: generation << 40 | helpers welcome << 32; a run's
// word: generation << 40 | end << 20 | next chunk.
constexpr unsigned kGenerationShift = 40, kHelperShift = 32, kEndShift = 20;
constexpr std::uint64_t kHelperMask = 0xFF, kChunkMask = (std::uint64_t{1} << kEndShift) - 1;
std::uint64_t generationOf(std::uint64_t s) { return s >> kGenerationShift; }
std::uint64_t helpersOf(std::uint64_t s) { return (s >> kHelperShift) & kHelperMask; }
// Where run r of `runs` over `chunks` begins.
std::uint64_t runBegin(std::size_t r, std::size_t chunks, std::size_t runs) { return r * (chunks / runs) + std::min(r, chunks % runs); }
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
    // A flag can outlive the split's want of helpers (the last helper to
    // join found no chunk left): the state says whether workers may sleep.
    for (std::size_t i = 0; i < kSplitSlots; ++i) {
        if (!wanted_.slot[i].load(std::memory_order_acquire)) continue;
        const std::uint64_t s = slots_[i].state.load(std::memory_order_acquire);
        if ((generationOf(s) & 1) && helpersOf(s) > 0) return true;
    }
    return false;
}

bool TaskPool::workWaiting() const noexcept { return queued_.load(std::memory_order_acquire) != 0 || splitWanted(); }

void TaskPool::unwant(std::size_t slot) noexcept { wanted_.slot[slot].store(0, std::memory_order_relaxed); }

std::size_t TaskPool::runChunks(std::size_t index, std::uint64_t generation, std::size_t run, bool last, std::size_t first) {
    SplitSlot& slot = slots_[index];
    // Both were published before the generation this thread read. (A
    // helper that joined may read those of the slot's next split when this
    // one ended meanwhile; its claims then fail on the generation.)
    const auto* fn = slot.fn.load(std::memory_order_relaxed);
    const std::size_t runs = std::clamp<std::size_t>(slot.places.load(std::memory_order_relaxed), 1, kRuns);
    run %= runs;
    std::size_t ran = 0, owed = 0;
    if (first != kNoChunk) {
        (*fn)(first);
        ran = owed = 1;
    }
    for (;;) {
        // Claim from this run, or from the next one with chunks left. The
        // chunks run are counted done before looking elsewhere: the owner
        // then never waits on a thread that is only looking.
        std::uint64_t c = kChunkMask + 1;
        for (std::size_t tried = 0; tried < runs && c > kChunkMask; ++tried) {
            std::atomic<std::uint64_t>& word = slot.runs[run].word;
            std::uint64_t w = word.load(std::memory_order_acquire);
            while (generationOf(w) == generation && (w & kChunkMask) < ((w >> kEndShift) & kChunkMask)) {
                if (word.compare_exchange_weak(w, w + 1, std::memory_order_acq_rel)) {
                    c = w & kChunkMask;
                    break;
                }
            }
            if (c > kChunkMask) {
                if (owed > 0) slot.done.fetch_add(std::exchange(owed, 0), std::memory_order_release);
                run = run + 1 == runs ? 0 : run + 1;
            }
        }
        if (c > kChunkMask) return ran;
        if (last) {
            unwant(index);
            last = false;
        }
        (*fn)(static_cast<std::size_t>(c));
        ++ran;
        ++owed;
    }
}

bool TaskPool::helpSplits() {
    bool ran = false;
    for (std::size_t index = 0; index < kSplitSlots; ++index) {
        if (!wanted_.slot[index].load(std::memory_order_acquire)) continue;
        SplitSlot& slot = slots_[index];
        std::uint64_t s = slot.state.load(std::memory_order_acquire);
        // Join while the split is open and wants helpers; the helpers
        // welcome at the start were places - 1, so the n-th to join takes
        // place (and run) n.
        while ((generationOf(s) & 1) && helpersOf(s) > 0) {
            if (slot.state.compare_exchange_weak(s, s - (std::uint64_t{1} << kHelperShift), std::memory_order_acq_rel)) {
                const std::size_t places = slot.places.load(std::memory_order_relaxed);
                const std::size_t place = places - static_cast<std::size_t>(helpersOf(s));
                ran |= runChunks(index, generationOf(s), place % std::min(places, kRuns), helpersOf(s) == 1) > 0;
                break;
            }
        }
    }
    return ran;
}

bool TaskPool::runSplit(std::size_t chunks, std::size_t helpers, const std::function<void(std::size_t)>& fn) {
    if (chunks == 0) return true;
    if (chunks > kChunkMask) return false;
    std::size_t index = kSplitSlots;
    for (std::size_t i = 0; i < kSplitSlots; ++i)
        if (!slots_[i].owned.load(std::memory_order_relaxed) && !slots_[i].owned.exchange(true, std::memory_order_acquire)) {
            index = i;
            break;
        }
    if (index == kSplitSlots) return false;
    SplitSlot* slot = &slots_[index];
    helpers = std::min<std::size_t>({helpers, kHelperMask, chunks - 1});
    const std::size_t runs = std::min(helpers + 1, kRuns);
    const std::uint64_t open = generationOf(slot->state.load(std::memory_order_relaxed)) + 1;
    slot->fn.store(&fn, std::memory_order_relaxed);
    slot->places.store(helpers + 1, std::memory_order_relaxed);
    slot->done.store(0, std::memory_order_relaxed);
    // The owner's first chunk (chunk 0) is claimed as the split opens.
    for (std::size_t r = 0; r < runs; ++r)
        slot->runs[r].word.store(
            open << kGenerationShift | runBegin(r + 1, chunks, runs) << kEndShift | (runBegin(r, chunks, runs) + (r == 0 ? 1 : 0)),
            std::memory_order_relaxed);
    slot->state.store(open << kGenerationShift | std::uint64_t{helpers} << kHelperShift, std::memory_order_release);
    bool woke = false;
    if (helpers > 0) {
        wanted_.slot[index].store(1, std::memory_order_release);
        // Wake sleepers only when the workers awake (polling, or about to
        // once their work is done) are fewer than the helpers wanted: a
        // wake-up costs the caller a system call, and more than a split.
        // The count may be a moment old (no fence after the flag); a worker
        // that fell asleep just then misses this split, not the next.
        const std::size_t asleep = sleeping_.load(std::memory_order_relaxed);
        const std::size_t awake = threads_.size() - std::min(asleep, threads_.size());
        if (asleep > 0 && awake < helpers) {
            const std::size_t wake = helpers - awake;
            std::lock_guard lock(mutex_);
            if (wake >= asleep) cv_.notify_all();
            else
                for (std::size_t i = 0; i < wake; ++i) cv_.notify_one();
            woke = true;
        }
    }
    const auto start = Clock::now();
    const Clock::rep now = start.time_since_epoch().count();
    const bool judge = backoff_.wary() ||
                       now - judgedAt_.load(std::memory_order_relaxed) >= std::chrono::duration_cast<Clock::duration>(kJudgeEvery).count();
    if (judge) judgedAt_.store(now, std::memory_order_relaxed);
    const auto cpuStart = judge ? threadCpuTime() : Clock::duration{};
    const std::size_t mine = runChunks(index, open, 0, false, 0);
    const auto claimed = Clock::now();
    const auto cpu = judge ? threadCpuTime() - cpuStart : Clock::duration{};
    // Wait for chunks other threads claimed; they never wait on this one.
    for (unsigned spins = 0; slot->done.load(std::memory_order_acquire) != chunks;) {
        if (++spins < 1u << 14) spinPause();
        else std::this_thread::yield();
    }
    if (judge) noteWait(claimed - start, cpu, mine, chunks, Clock::now() - claimed, woke);
    unwant(index);
    slot->state.store((open + 1) << kGenerationShift, std::memory_order_release);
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
