/*
 * Implements a fair lock in which unlock passes ownership straight to the longest waiter. mutex_
 * guards the flag and the queue only briefly, while each waiter sleeps on its own condition
 * variable, so a release wakes just the thread whose turn it is.
 */
#include "platform/system/OperationLock.hpp"

#include <algorithm>
#include <chrono>

#include "platform/system/CancellationToken.hpp"
#include "platform/system/Error.hpp"

namespace platform::system {

namespace {
constexpr auto kCancellationPoll = std::chrono::milliseconds(2);
}

void OperationLock::lock() { acquire(true); }
void OperationLock::lockUncancellable() { acquire(false); }

void OperationLock::acquire(bool cancellable) {
    if (cancellable) checkCancellation();
    const auto token = CancellationToken::current();
    std::unique_lock guard(mutex_);
    // held_ is true whenever the queue has entries, so a newcomer cannot overtake those waiting.
    if (!held_) {
        held_ = true;
        return;
    }
    auto me = std::make_shared<Waiter>();
    waiters_.push_back(me);
    for (;;) {
        // Handed over by unlock(): the lock is ours even if the task was
        // cancelled meanwhile.
        if (me->granted) return;
        if (cancellable && token.isCancelled()) {
            const auto it = std::find(waiters_.begin(), waiters_.end(), me);
            if (it != waiters_.end()) waiters_.erase(it);
            throw zuruduve::CancellationError();
        }
        // The timed wait makes the loop look at the token again every 2 ms without needing a
        // notification. An early wake-up is harmless in both cases, since granted decides.
        if (cancellable)
            me->wake.wait_for(guard, kCancellationPoll);
        else
            me->wake.wait(guard);
    }
}

void OperationLock::unlock() {
    std::lock_guard guard(mutex_);
    if (waiters_.empty()) {
        held_ = false;
        return;
    }
    auto next = std::move(waiters_.front());
    waiters_.pop_front();
    next->granted = true;  // held_ stays true: the lock passes straight on
    next->wake.notify_one();
}

std::size_t OperationLock::waitingCount() const {
    std::lock_guard guard(mutex_);
    return waiters_.size();
}

}  // namespace platform::system
