/*
 * Tests how TaskGroup, TaskPool and AsyncChannel pass on results, errors and cancellation between
 * threads. A CancellationScope makes a token current for its thread; groups spawned under it and
 * channel waits respond to that token.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "platform/system/AsyncChannel.hpp"
#include "platform/system/Error.hpp"
#include "platform/system/TaskGroup.hpp"

using namespace platform::system;

TEST(TaskGroup, ChildrenInheritCancellationOfTheSpawningScope) {
    CancellationToken outer;
    std::atomic<int> sawCancel{0};
    {
        // Has to be in place before the children are spawned, as they inherit from the scope that
        // spawns them.
        CancellationScope scope(outer);
        TaskGroup<int> group;
        for (int i = 0; i < 4; ++i) {
            group.spawn([&] {
                // A grandchild group inherits through the child.
                TaskGroup<int> inner;
                inner.spawn([&] {
                    while (!isCurrentTaskCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    ++sawCancel;
                    // Throws once cancelled, after the count went up. The error passes through
                    // inner.next() into the outer child and comes out of group.waitAll().
                    checkCancellation();
                    return 0;
                });
                return *inner.next();
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        outer.cancel();
        EXPECT_THROW(group.waitAll(), zuruduve::CancellationError);
    }
    EXPECT_EQ(sawCancel.load(), 4);
}

TEST(TaskGroup, FirstErrorCancelsTheRestAndIsRethrown) {
    std::atomic<int> cancelled{0};
    // Four workers, whatever the machine: the three waiting children must not
    // keep the failing one from starting (the shared pool has one worker per CPU).
    TaskPool pool(4);
    TaskGroup<int> group(pool);
    for (int i = 0; i < 3; ++i) {
        group.spawn([&] {
            auto start = std::chrono::steady_clock::now();
            while (!isCurrentTaskCancelled()) {
                // Without cancellation the child gives up after ten seconds uncounted, so the test
                // fails and does not hang.
                if (std::chrono::steady_clock::now() - start > std::chrono::seconds(10)) return -1;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            ++cancelled;
            return 1;
        });
    }
    // The return type is spelled out because a body that only throws would be deduced as void.
    group.spawn([]() -> int { throw std::runtime_error("boom"); });
    try {
        group.waitAll();
        FAIL() << "expected the child's error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "boom");
    }
    // Read right after waitAll(), so the error may be rethrown only once the other children have
    // ended.
    EXPECT_EQ(cancelled.load(), 3);
}

TEST(TaskGroup, ResultsArriveInCompletionOrderAndNestedGroupsDoNotStarveThePool) {
    // Eight children wait for inner groups on the same two workers, so both workers can be waiting
    // at once. The test ends only if the inner tasks still get run.
    TaskPool pool(2);
    TaskGroup<int> group(pool);
    for (int i = 0; i < 8; ++i) {
        group.spawn([&pool, i] {
            TaskGroup<int> inner(pool);
            for (int k = 0; k < 4; ++k) inner.spawn([i, k] { return i * 10 + k; });
            int sum = 0;
            for (int v : inner.waitAll()) sum += v;
            return sum;
        });
    }
    auto all = group.waitAll();
    ASSERT_EQ(all.size(), 8u);
    int total = 0;
    for (int v : all) total += v;
    // Child i yields 40 * i + 6, so the total is 40 * 28 + 48 = 1168 in whatever order the
    // children finish.
    EXPECT_EQ(total, 4 * 10 * (0 + 7) * 8 / 2 + 8 * 6);
}

TEST(AsyncChannel, FinishDrainsValuesThenEndsOrThrows) {
    AsyncChannel<int> plain;
    std::thread producer([&] {
        for (int i = 0; i < 100; ++i) plain.yield(i);
        plain.finish();
    });
    int expected = 0;
    for (int v : plain) EXPECT_EQ(v, expected++);
    producer.join();
    EXPECT_EQ(expected, 100);
    // A finished channel refuses new values and says so by returning false.
    EXPECT_FALSE(plain.yield(5));

    AsyncChannel<int> failing;
    failing.yield(1);
    failing.finish(std::make_exception_ptr(std::runtime_error("stream failed")));
    // Values queued before the failure come out first, then the error is thrown once, and after
    // that the channel is simply at its end.
    EXPECT_EQ(failing.next(), 1);
    EXPECT_THROW(failing.next(), std::runtime_error);
    EXPECT_EQ(failing.next(), std::nullopt);
}

TEST(AsyncChannel, LimitKeepsTheNewestValues) {
    AsyncChannel<int> c(3);
    // Nothing is read until all ten values are in, so 0 to 6 are pushed out, seven drops, and 7, 8
    // and 9 remain.
    for (int i = 0; i < 10; ++i) c.yield(i);
    c.finish();
    std::vector<int> got;
    for (int v : c) got.push_back(v);
    EXPECT_EQ(got, (std::vector<int>{7, 8, 9}));
    EXPECT_EQ(c.droppedCount(), 7u);
}

TEST(AsyncChannel, CancelledConsumerStopsWaiting) {
    AsyncChannel<int> c;
    CancellationToken token;
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        token.cancel();
    });
    CancellationScope scope(token);
    // No value is ever yielded, so only the token can end this wait; the consumer gets an empty
    // result and not an exception.
    EXPECT_EQ(c.next(), std::nullopt);
    t.join();
}
