// The first-come-first-served operation lock and the shared timer thread.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "platform/system/CancellationToken.hpp"
#include "platform/system/Error.hpp"
#include "platform/system/OperationLock.hpp"
#include "platform/system/Scheduler.hpp"

using platform::system::OperationLock;

namespace {

// Allows at least four seconds in steps of a millisecond. The condition is asked once more at the
// end, so it must stay true once met.
bool waitUntil(const std::function<bool()>& condition) {
    for (int i = 0; i < 4000 && !condition(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return condition();
}

}  // namespace

TEST(OperationLock, ServesWaitersInArrivalOrder) {
    OperationLock lock;
    // Held here until all four threads are queued, or the first ones would run straight through
    // without waiting.
    lock.lock();
    std::mutex m;
    std::vector<int> order;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        // `i` is captured by value because the loop changes it while the thread runs.
        threads.emplace_back([&, i] {
            OperationLock::Hold hold(lock);
            std::lock_guard g(m);
            order.push_back(i);
        });
        // Each one queued before the next starts.
        ASSERT_TRUE(waitUntil([&] { return lock.waitingCount() == static_cast<std::size_t>(i + 1); }));
    }
    lock.unlock();
    for (auto& t : threads) t.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(lock.waitingCount(), 0u);
}

TEST(OperationLock, ACancelledWaiterLeavesTheQueue) {
    OperationLock lock;
    lock.lock();
    platform::system::CancellationToken token;
    // A deferred task would not start before get(), and the wait for a queued waiter below would
    // fail.
    auto waiter = std::async(std::launch::async, [&] {
        // lock() takes no token; the scope is what ties this thread's wait to it.
        platform::system::CancellationScope scope(token);
        try {
            lock.lock();
            lock.unlock();
            return false;
        } catch (const zuruduve::CancellationError&) {
            return true;
        }
    });
    // Cancelling earlier could hit the task before it waits, and its removal from the queue would
    // go untested.
    ASSERT_TRUE(waitUntil([&] { return lock.waitingCount() == 1; }));
    token.cancel();
    EXPECT_TRUE(waiter.get());
    EXPECT_EQ(lock.waitingCount(), 0u);
    lock.unlock();
    // The lock is free again, also for an uncancellable caller in a cancelled task.
    platform::system::CancellationScope scope(token);
    // Throws although the lock is free. The uncancellable call after it would hang if this attempt
    // had kept the lock.
    EXPECT_THROW(lock.lock(), zuruduve::CancellationError);
    lock.lockUncancellable();
    lock.unlock();
}

TEST(Scheduler, SharedTimerRunsJobsInDueOrderAndSkipsCancelledOnes) {
    auto s = platform::system::Scheduler::shared();
    std::mutex m;
    std::vector<int> ran;
    const auto add = [&](int ms, int id) {
        return s->schedule(std::chrono::milliseconds(ms), [&, id] {
            std::lock_guard g(m);
            ran.push_back(id);
        });
    };
    // Added out of due order, so running them as added would give 3 before 1.
    add(30, 3);
    add(10, 1);
    add(20, 2)->cancel();
    ASSERT_TRUE(waitUntil([&] {
        std::lock_guard g(m);
        return ran.size() == 2;
    }));
    // Gives the cancelled job, due before the last one, time to show up if it still ran.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::lock_guard g(m);
    EXPECT_EQ(ran, (std::vector<int>{1, 3}));
}
