#include "platform/accel/MatrixParallel.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/system/TaskPool.hpp"

namespace platform::accel {

namespace {
std::atomic<std::size_t> gMaxParallelism{0};
// Chunks per thread of a split: a thread that starts late, or that the
// machine takes away mid-chunk, then holds up a small share only.
constexpr std::size_t kChunksPerThread = 4;

// What an item of a call site's split cost when it last ran on the caller
// alone, by the type of its chunk function (one per call site), so a large
// split still splits while the pool sends small ones to their callers.
struct SiteCost {
    std::atomic<std::size_t> site{0};
    std::atomic<double> nsPerItem{0};
};
SiteCost gSites[64];

bool largeSplit(std::size_t site, std::size_t count) {
    const SiteCost& s = gSites[site % 64];
    if (s.site.load(std::memory_order_relaxed) != site) return false;
    const double ns = s.nsPerItem.load(std::memory_order_relaxed) * static_cast<double>(count);
    return ns > static_cast<double>(std::chrono::nanoseconds(platform::system::TaskPool::kLargeSplit).count());
}

// Where chunk c of `chunks` over `count` items begins.
std::size_t chunkBegin(std::size_t c, std::size_t count, std::size_t chunks) noexcept {
    return c * (count / chunks) + std::min(c, count % chunks);
}

// The split's own chunks one after another: a product's bands are then
// summed exactly as when helpers run them, whichever way the pool decides.
void runAlone(std::size_t site, std::size_t count, std::size_t chunks,
              const std::function<void(std::size_t, std::size_t)>& fn) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t c = 0; c < chunks; ++c) fn(chunkBegin(c, count, chunks), chunkBegin(c + 1, count, chunks));
    const auto ns = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    SiteCost& s = gSites[site % 64];
    s.site.store(site, std::memory_order_relaxed);
    s.nsPerItem.store(ns / static_cast<double>(count), std::memory_order_relaxed);
}

// One split, on the calling thread's stack: it returns only once every job
// it queued has finished with it.
struct Split {
    const std::function<void(std::size_t, std::size_t)>* fn = nullptr;
    std::size_t count = 0, chunks = 0;
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> jobsLeft{0};
    std::mutex mutex;
    std::exception_ptr error;

    // Runs chunk c; the first error is kept.
    void runChunk(std::size_t c) noexcept {
        try {
            (*fn)(chunkBegin(c, count, chunks), chunkBegin(c + 1, count, chunks));
        } catch (...) {
            std::lock_guard lock(mutex);
            if (!error) error = std::current_exception();
        }
    }
    // Runs unclaimed chunks until none is left; any thread may call it.
    void runChunks() noexcept {
        for (std::size_t c; (c = next.fetch_add(1, std::memory_order_relaxed)) < chunks;) runChunk(c);
    }
};
}  // namespace

std::size_t poolThreads() noexcept {
    const std::size_t pool = platform::system::TaskPool::shared().splitWidth();
    const std::size_t cap = gMaxParallelism.load(std::memory_order_relaxed);
    return cap == 0 ? pool : std::min(pool, cap);
}

void setMaxParallelism(std::size_t threads) noexcept { gMaxParallelism.store(threads, std::memory_order_relaxed); }

std::size_t grainFor(std::size_t workPerItem, std::size_t minWork) noexcept {
    return std::max<std::size_t>(1, (minWork + std::max<std::size_t>(workPerItem, 1) - 1) / std::max<std::size_t>(workPerItem, 1));
}

namespace {
// parallelFor with the call site named by `site` (the type of its caller's
// chunk function).
void splitAt(std::size_t site, std::size_t count, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& fn) {
    if (count == 0) return;
    grain = std::max<std::size_t>(grain, 1);
    const std::size_t threads = poolThreads();
    const std::size_t chunks = threads <= 1 ? 1 : std::min(threads * kChunksPerThread, (count + grain - 1) / grain);
    auto& pool = platform::system::TaskPool::shared();
    if (chunks <= 1) {
        fn(0, count);
        return;
    }
    if (!pool.helpersAvailable()) {
        if (!largeSplit(site, count)) return runAlone(site, count, chunks, fn);
    }
    Split split;
    split.fn = &fn;
    split.count = count;
    split.chunks = chunks;
    const std::size_t jobs = std::min(threads, chunks) - 1;
    const std::function<void(std::size_t)> one = [&split](std::size_t c) { split.runChunk(c); };
    if (pool.runSplit(chunks, jobs, one)) {
        if (split.error) std::rethrow_exception(split.error);
        return;
    }
    // Every split slot is taken (many splits at once): the same through the queue.
    // Chunks are claimed, not assigned: a worker that starts late (or a
    // busy machine that deschedules one) leaves its share to the others.
    split.jobsLeft.store(jobs, std::memory_order_relaxed);
    Split* s = &split;
    pool.submitCopies(
        [s] {
            s->runChunks();
            s->jobsLeft.fetch_sub(1, std::memory_order_acq_rel);
        },
        jobs);
    split.runChunks();
    // Wait for the jobs still holding the split: run queued ones meanwhile
    // (possibly our own, which then find nothing left to claim).
    for (unsigned spins = 0; split.jobsLeft.load(std::memory_order_acquire) != 0;) {
        if (pool.runPendingJob()) continue;
        if (++spins < 4096) platform::system::spinPause();
        else std::this_thread::yield();
    }
    if (split.error) std::rethrow_exception(split.error);
}
}  // namespace

void parallelFor(std::size_t count, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& fn) {
    splitAt(fn.target_type().hash_code(), count, grain, fn);
}

void parallelPieces(std::size_t count, std::size_t pieces, const std::function<void(std::size_t, std::size_t)>& fn) {
    if (count == 0) return;
    pieces = std::clamp<std::size_t>(pieces, 1, count);
    splitAt(fn.target_type().hash_code(), pieces, 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t p = b; p < e; ++p) fn(chunkBegin(p, count, pieces), chunkBegin(p + 1, count, pieces));
    });
}

}  // namespace platform::accel
