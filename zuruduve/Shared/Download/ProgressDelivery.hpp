#pragma once
// The progress reports of one operation on their way to the caller's
// handler: posted from any thread (under any lock the poster holds), handed
// over one at a time, in the order they were posted, with a fraction that
// never goes below the highest one posted before, and never while a lock of
// the download is held. So a handler may call back into the library, or wait
// for another thread that does, without finding a lock of its own call path
// taken.
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "zuruduve/Shared/Download/DownloadProgress.hpp"

namespace zuruduve {

class ProgressDelivery {
public:
    explicit ProgressDelivery(DownloadProgressHandler handler);
    ProgressDelivery(const ProgressDelivery&) = delete;
    ProgressDelivery& operator=(const ProgressDelivery&) = delete;

    // Queues a report; takes no lock but the queue's own.
    void post(const DownloadProgress& progress);
    // Hands the queued reports to the handler on this thread, oldest first.
    // Returns at once when another thread is delivering (that one takes this
    // thread's reports too) or when called from inside the handler (the
    // delivery running below goes on with them). The handler's error passes
    // on; the reports after it stay queued.
    void deliver();

    // Runs `work` on a thread of its own, which inherits the current task's
    // cancellation, and gives it a handler that only posts. This thread
    // delivers the reports as they come, with none of the locks `work`
    // takes held, and returns once `work` has ended and its last report is
    // delivered, or throws `work`'s error. A handler that throws cancels
    // `work`; its error is thrown once `work` has ended. Without a handler,
    // or when this thread holds a repository lock (which a second thread
    // could never take), `work` runs here, reporting to `handler` directly.
    static void runDelivering(DownloadProgressHandler handler,
                              const std::function<void(const DownloadProgressHandler& post)>& work);

private:
    DownloadProgressHandler handler_;
    std::mutex mutex_;
    std::condition_variable posted_;
    // Guarded by mutex_.
    std::deque<DownloadProgress> queue_;
    std::optional<double> highest_;
    std::optional<std::thread::id> deliverer_;
};

}  // namespace zuruduve
