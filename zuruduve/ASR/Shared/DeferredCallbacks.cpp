#include "zuruduve/ASR/Shared/DeferredCallbacks.hpp"

#include <exception>

namespace zuruduve {

void DeferredCallbacks::post(Call call) {
    if (!call) return;
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(call));
}

void DeferredCallbacks::deliver() {
    const std::thread::id self = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    // A callback's own call: the delivery running below it goes on with what it queued.
    if (deliverer_ == self) return;
    idle_.wait(lock, [&] { return !deliverer_; });
    if (queue_.empty()) return;
    deliverer_ = self;
    std::exception_ptr first;
    while (!queue_.empty()) {
        Call call = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
            call();
        } catch (...) {
            if (!first) first = std::current_exception();
        }
        lock.lock();
    }
    deliverer_.reset();
    lock.unlock();
    idle_.notify_all();
    if (first) std::rethrow_exception(first);
}

void DeferredCallbacks::deliverReleasing(platform::system::OperationLock& lock) {
    {
        std::lock_guard guard(mutex_);
        if (queue_.empty() || deliverer_ == std::this_thread::get_id()) return;
    }
    struct Retake {
        platform::system::OperationLock& lock;
        // The caller's guard releases it again: the turn must be had, cancelled or not.
        ~Retake() { lock.lockUncancellable(); }
    };
    lock.unlock();
    const Retake retake{lock};
    deliver();
}

DeferredCallbacks::Delivery::~Delivery() noexcept(false) {
    if (std::uncaught_exceptions() > exceptions_) {
        // The operation is failing: its error leaves, the callbacks still run.
        try {
            owner_.deliver();
        } catch (...) {
        }
        return;
    }
    owner_.deliver();
}

}  // namespace zuruduve
