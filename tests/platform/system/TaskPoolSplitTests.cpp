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

// Chunks are claimed from one run per thread of the split; runs whose
// helpers never come are claimed by the others, the owner included. Every
// chunk still runs exactly once: with every worker busy (the owner alone),
// with more threads than the split has runs, and with chunks barely more
// than threads.
TEST(TaskPoolSplit, EveryChunkRunsOnceWhateverThreadsJoin) {
    struct Case {
        std::size_t workers, busy, chunks, helpers;
    };
    const Case cases[] = {
        {3, 3, 37, 3},    // no helper can come: the owner runs every run
        {3, 2, 37, 3},    // one of three helpers
        {20, 0, 101, 19},  // twenty places share the runs
        {20, 0, 20, 25},   // a chunk each, fewer chunks than helpers asked for
        {7, 0, 2, 6},
        {4, 0, 1, 3},
    };
    for (const Case& c : cases) {
        TaskPool pool(c.workers);
        // Workers that take a job wait in it until the split is over.
        std::atomic<bool> release{false};
        std::atomic<std::size_t> holding{0};
        for (std::size_t i = 0; i < c.busy; ++i)
            pool.submit([&] {
                ++holding;
                while (!release.load()) std::this_thread::yield();
            });
        while (holding.load() != c.busy) std::this_thread::yield();
        for (int round = 0; round < 50; ++round) {
            std::vector<std::atomic<int>> runs(c.chunks);
            const std::function<void(std::size_t)> fn = [&](std::size_t i) { runs[i].fetch_add(1); };
            ASSERT_TRUE(pool.runSplit(c.chunks, c.helpers, fn));
            for (std::size_t i = 0; i < c.chunks; ++i) ASSERT_EQ(runs[i].load(), 1) << c.workers << " workers, chunk " << i;
        }
        release = true;
    }
}

// A split with more chunks than a run can count is not taken: the caller
// runs it another way.
TEST(TaskPoolSplit, TooManyChunksAreRefused) {
    TaskPool pool(2);
    std::atomic<std::size_t> ran{0};
    const std::function<void(std::size_t)> fn = [&](std::size_t) { ++ran; };
    EXPECT_FALSE(pool.runSplit(std::size_t{1} << 20, 2, fn));
    EXPECT_EQ(ran.load(), 0u);
    EXPECT_TRUE(pool.runSplit((std::size_t{1} << 20) - 1, 2, fn));
    EXPECT_EQ(ran.load(), (std::size_t{1} << 20) - 1);
}

}  // namespace
