#pragma once
// A first-come-first-served lock for the operations of one stream: callers
// are served in arrival order, and one whose task is cancelled while it
// waits leaves the queue with CancellationError without disturbing the
// others. Not re-entrant.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>

namespace platform::system {

class OperationLock {
public:
    OperationLock() = default;
    OperationLock(const OperationLock&) = delete;
    OperationLock& operator=(const OperationLock&) = delete;

    // Throws zuruduve::CancellationError when the current task is (or gets)
    // cancelled before its turn.
    void lock();
    // Waits for its turn whatever happens to the task (teardown paths).
    void lockUncancellable();
    void unlock();
    std::size_t waitingCount() const;

    // Holds the lock for a scope.
    class Hold {
    public:
        explicit Hold(OperationLock& lock, bool cancellable = true) : lock_(lock) {
            cancellable ? lock_.lock() : lock_.lockUncancellable();
        }
        ~Hold() { lock_.unlock(); }
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        OperationLock& lock_;
    };

private:
    struct Waiter {
        std::condition_variable wake;
        bool granted = false;
    };
    void acquire(bool cancellable);

    mutable std::mutex mutex_;
    bool held_ = false;
    std::deque<std::shared_ptr<Waiter>> waiters_;
};

}  // namespace platform::system
