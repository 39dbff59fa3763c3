#pragma once
// Splits a range of work over the process-wide task pool. The calling thread
// and at most poolThreads() - 1 pool jobs claim chunks until none is left;
// the caller runs queued pool jobs while it waits, so nested splits and pool
// workers calling in cannot deadlock. Matrix products inside a chunk run
// single-threaded, so the machine is never oversubscribed.
#include <cstddef>
#include <functional>

namespace platform::accel {

// Calls fn(begin, end) over [0, count) in chunks of at least `grain` items
// (a few per thread, so late threads hold up little), on at most
// poolThreads() threads at once; one thread may run several chunks. The
// first exception of any chunk is rethrown after all chunks have finished.
void parallelFor(std::size_t count, std::size_t grain, const std::function<void(std::size_t, std::size_t)>& fn);

// Calls fn(begin, end) once for each of `pieces` near-equal runs of [0,
// count) (fewer when count is smaller), over the pool as parallelFor does.
// The runs depend on the arguments alone, never on the threads, and are the
// same on one thread: for work whose bits depend on how it is cut, such as a
// product handed to a library in bands.
void parallelPieces(std::size_t count, std::size_t pieces, const std::function<void(std::size_t, std::size_t)>& fn);

// The grain that gives each chunk at least `minWork` units of work when an
// item costs `workPerItem` of them (so a split never hands out a chunk too
// small to pay for its dispatch).
std::size_t grainFor(std::size_t workPerItem, std::size_t minWork) noexcept;

// Threads a split runs on, its caller included (the process's thread budget,
// or the limit set below when smaller). 1 disables splitting.
std::size_t poolThreads() noexcept;
// Caps the number of chunks (0 restores the pool size). Benchmarks use it to
// compare one core with all cores.
void setMaxParallelism(std::size_t threads) noexcept;

}  // namespace platform::accel
