#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/accel/MatrixParallel.hpp"
#include "platform/system/TaskPool.hpp"
#include "platform/system/TaskGroup.hpp"

using platform::system::TaskPool;

namespace {

// Every chunk of every split runs exactly once, whichever threads claim
// them: splits from several threads at once, more of them than the pool has
// slots (the rest go through the queue), each nesting a split of its own.
TEST(TaskPoolSplit, EveryChunkRunsOnceUnderConcurrentAndNestedSplits) {
    TaskPool pool(4);
    constexpr std::size_t kCallers = 24, kChunks = 37, kInner = 5;
    std::vector<std::atomic<int>> runs(kCallers * kChunks * kInner);
    std::atomic<int> queued{0};
    platform::system::TaskGroup<int> group(pool);
    for (std::size_t c = 0; c < kCallers; ++c)
        group.spawn([&, c] {
            const std::function<void(std::size_t)> outer = [&, c](std::size_t i) {
                const std::function<void(std::size_t)> inner = [&, c, i](std::size_t j) {
                    runs[(c * kChunks + i) * kInner + j].fetch_add(1);
                };
                if (!pool.runSplit(kInner, 2, inner)) {
                    ++queued;
                    for (std::size_t j = 0; j < kInner; ++j) inner(j);
                }
            };
            if (!pool.runSplit(kChunks, 3, outer)) {
                ++queued;
                for (std::size_t i = 0; i < kChunks; ++i) outer(i);
            }
            return 0;
        });
    group.waitAll();
    for (std::size_t k = 0; k < runs.size(); ++k) ASSERT_EQ(runs[k].load(), 1) << k;
}

TEST(TaskPoolSplit, HelpersStayWithinTheirNumber) {
    TaskPool pool(6);
    std::atomic<int> inside{0}, most{0};
    const std::function<void(std::size_t)> fn = [&](std::size_t) {
        const int now = ++inside;
        for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        --inside;
    };
    ASSERT_TRUE(pool.runSplit(64, 2, fn));
    // The caller and two helpers.
    EXPECT_LE(most.load(), 3);
    EXPECT_GE(most.load(), 1);
}

// A split's first error comes back to the caller once every chunk is done.
TEST(TaskPoolSplit, ParallelForRethrowsTheFirstErrorAfterAllChunks) {
    std::atomic<std::size_t> covered{0};
    EXPECT_THROW(platform::accel::parallelFor(1000, 1,
                                              [&](std::size_t b, std::size_t e) {
                                                  covered += e - b;
                                                  if (b == 0) throw std::runtime_error("first chunk");
                                              }),
                 std::runtime_error);
    EXPECT_EQ(covered.load(), 1000u);
}

}  // namespace
