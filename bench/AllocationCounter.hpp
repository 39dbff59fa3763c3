#pragma once
// Counts heap allocations made through operator new, for benchmarks that
// report allocations per step. Include it in exactly one file of a benchmark
// program: it replaces the global allocator of that program.
#include <atomic>
#include <cstdlib>
#include <new>

namespace benchsupport {
inline std::atomic<long> allocations{0};
inline long allocationCount() { return allocations.load(std::memory_order_relaxed); }
}  // namespace benchsupport

// GCC sees malloc/free through the inlined operators and warns of a mismatch
// that is not one.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
    benchsupport::allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
