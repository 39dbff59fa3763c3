#pragma once
// The user callbacks of one stream (partial transcripts, ends of utterance),
// queued while an operation holds its locks and delivered in order once they
// are released, before the operation returns. A callback may so call any
// method of its own manager: such a call runs (its locks are free), and the
// callbacks it queues are delivered by the delivery already running on that
// thread, after those queued before them, so the order stays that of the
// updates.
//
// Use: an operation declares `const auto delivery = callbacks.delivery();`
// before taking its locks and posts callbacks under them; the delivery runs
// when the scope ends, after the locks' guards are gone. A loop over chunks
// calls deliverReleasing(operationLock) after each chunk's commit, so every
// callback runs before the next chunk starts and what it did (a reset, new
// audio) is what the next chunk sees. A thread that finds another thread
// delivering waits until that delivery (which also runs what this thread
// queued) is over.
//
// A callback that throws does not stop the others; the first exception is
// rethrown after the last callback, unless the operation itself is already
// failing (then the operation's error is the one that leaves).
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/system/OperationLock.hpp"

namespace zuruduve {

class DeferredCallbacks {
public:
    using Call = std::function<void()>;

    // Queues a call; may be called with any lock held.
    void post(Call call);
    // Runs every queued call on this thread, oldest first. Returns at once
    // when called from inside a call it is delivering.
    void deliver();
    // With `lock` held by the caller (and no other lock): releases it,
    // delivers, and takes it back whatever happens. Does nothing when the
    // queue is empty or this thread is already delivering.
    void deliverReleasing(platform::system::OperationLock& lock);
    // Delivers the queue when it goes out of scope.
    class [[nodiscard]] Delivery {
    public:
        explicit Delivery(DeferredCallbacks& owner) : owner_(owner), exceptions_(std::uncaught_exceptions()) {}
        ~Delivery() noexcept(false);
        Delivery(const Delivery&) = delete;
        Delivery& operator=(const Delivery&) = delete;

    private:
        DeferredCallbacks& owner_;
        int exceptions_;
    };
    Delivery delivery() { return Delivery(*this); }

private:
    std::mutex mutex_;
    std::condition_variable idle_;
    std::deque<Call> queue_;
    std::optional<std::thread::id> deliverer_;
};

}  // namespace zuruduve
