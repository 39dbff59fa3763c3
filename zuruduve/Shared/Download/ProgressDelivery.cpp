/*
 * Carries progress reports from the threads doing the work to a handler, through a mutex-guarded
 * queue. Posting clamps the fraction and appends; delivering pops one report at a time and
 * releases the mutex around the handler call. runDelivering joins the two: a worker thread posts
 * while the calling thread sleeps on the condition variable, delivers, and finally joins the
 * worker.
 */
#include "zuruduve/Shared/Download/ProgressDelivery.hpp"

#include <utility>

#include "platform/system/CancellationToken.hpp"
#include "zuruduve/Shared/Download/RepositoryLock.hpp"

namespace zuruduve {

using platform::system::CancellationScope;
using platform::system::CancellationToken;

ProgressDelivery::ProgressDelivery(DownloadProgressHandler handler) : handler_(std::move(handler)) {}

void ProgressDelivery::post(const DownloadProgress& progress) {
    {
        std::lock_guard lock(mutex_);
        DownloadProgress held = progress;
        // Reports of 0.4 and then 0.3 are queued as 0.4 and 0.4. The negated comparison also
        // replaces a NaN that follows a real number, since comparisons with NaN are false.
        if (highest_ && !(held.fractionCompleted >= *highest_)) held.fractionCompleted = *highest_;
        highest_ = held.fractionCompleted;
        queue_.push_back(std::move(held));
    }
    posted_.notify_all();
}

void ProgressDelivery::deliver() {
    std::unique_lock lock(mutex_);
    // No report is stranded by this return: the active deliverer clears the mark under the same
    // lock under which it saw the queue empty.
    if (deliverer_) return;
    deliverer_ = std::this_thread::get_id();
    while (!queue_.empty()) {
        const DownloadProgress next = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        try {
            if (handler_) handler_(next);
        } catch (...) {
            lock.lock();
            deliverer_.reset();
            throw;
        }
        lock.lock();
    }
    deliverer_.reset();
}

void ProgressDelivery::runDelivering(DownloadProgressHandler handler,
                                     const std::function<void(const DownloadProgressHandler& post)>& work) {
    // The lock registry counts holds per thread, so a second thread would wait for a folder this
    // thread keeps until it returns.
    if (!handler || RepositoryLock::anyHeldByCurrentThread()) {
        work(handler);
        return;
    }
    ProgressDelivery delivery(std::move(handler));
    const CancellationToken token = CancellationToken::childOf(CancellationToken::current());
    const DownloadProgressHandler post = [&delivery](const DownloadProgress& p) { delivery.post(p); };
    std::exception_ptr workError;
    bool done = false;  // guarded by delivery.mutex_
    std::thread worker([&] {
        CancellationScope scope(token);
        try {
            work(post);
        } catch (...) {
            workError = std::current_exception();
        }
        {
            // Setting the flag under the mutex keeps the waiting thread from missing the change
            // between its check and its sleep.
            std::lock_guard lock(delivery.mutex_);
            done = true;
        }
        delivery.posted_.notify_all();
    });

    std::exception_ptr handlerError;
    std::unique_lock lock(delivery.mutex_);
    for (;;) {
        delivery.posted_.wait(lock, [&] { return done || !delivery.queue_.empty(); });
        if (handlerError) delivery.queue_.clear();  // the caller's handler is done with this operation
        if (delivery.queue_.empty()) {
            if (done) break;
            continue;
        }
        lock.unlock();
        try {
            delivery.deliver();
        } catch (...) {
            // Cancelling only asks the work to stop, so the loop goes on, dropping later reports
            // until the worker is done.
            handlerError = std::current_exception();
            token.cancel();
        }
        lock.lock();
    }
    lock.unlock();
    // The worker uses this frame's locals by reference, so it must end before either error leaves.
    // The handler's error comes first, because the work's own error may just be the cancellation
    // it caused.
    worker.join();
    if (handlerError) std::rethrow_exception(handlerError);
    if (workError) std::rethrow_exception(workError);
}

}  // namespace zuruduve
