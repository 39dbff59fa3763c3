/*
 * Turns the events of one HTTP transfer into a partial file and a single stored answer. Attaching
 * the task arms a repeating stall timer; the response opens and positions the file, chunks are
 * written in turn, and completion closes the descriptor and picks the answer. A failure found
 * midway is recorded in the state before the transfer is cancelled, so completion can report the
 * real cause. One mutex guards that state, while user callbacks, logging and task cancellation run
 * outside it. The answer can be read only once the state is marked finished.
 */
#include "zuruduve/Shared/Download/StreamingDownloadDelegate.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <map>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/system/Error.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"

namespace zuruduve {

namespace {

using Clock = std::chrono::steady_clock;

// The one serial queue every stall timer of the process fires on. Handlers
// run one at a time on its thread, outside the queue's lock.
class WatchdogQueue {
public:
    static WatchdogQueue& shared() {
        // Never destroyed: timers may still be armed while the process exits.
        static WatchdogQueue* queue = new WatchdogQueue();
        return *queue;
    }

    // The first tick comes one full interval from now, and ticks repeat until the id is cancelled.
    std::uint64_t schedule(double intervalSeconds, std::function<void()> handler) {
        // The cap, about 115 days, keeps a huge or infinite interval from overflowing the clock's
        // integer duration.
        double clamped = std::min(intervalSeconds, 1.0e7);
        auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(clamped));
        // A zero interval would keep the catch-up loop in loop() from ever moving the due time
        // forward.
        if (interval <= Clock::duration::zero()) interval = Clock::duration(1);
        std::lock_guard lock(mutex_);
        std::uint64_t id = nextId_++;
        timers_.emplace(id, Timer{Clock::now() + interval, interval, std::move(handler)});
        // Wakes the loop so it picks its next timer again; the new one may be due before the one
        // it waits for.
        cv_.notify_all();
        return id;
    }

    // Does not wait for a handler that is already running or copied out, so one last tick may
    // still arrive after this returns. An unknown id does nothing.
    void cancel(std::uint64_t id) {
        std::lock_guard lock(mutex_);
        timers_.erase(id);
        cv_.notify_all();
    }

private:
    struct Timer {
        Clock::time_point due;
        Clock::duration interval;
        std::function<void()> handler;
    };

    // thread_ is the last member, so the mutex, condition and map exist before the new thread
    // touches them.
    WatchdogQueue() : thread_([this] { loop(); }) {
        // Linux allows thread names of 15 characters, and this one has 14.
        pthread_setname_np(thread_.native_handle(), "stall-watchdog");
        thread_.detach();
    }

    void loop() {
        std::unique_lock lock(mutex_);
        for (;;) {
            if (timers_.empty()) {
                cv_.wait(lock);
                continue;
            }
            auto next = std::min_element(timers_.begin(), timers_.end(),
                                         [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
            auto now = Clock::now();
            if (next->second.due > now) {
                // A copy: the timer may be cancelled (and freed) while we wait.
                const Clock::time_point due = next->second.due;
                // Ends at the due time or when the timers change. Either way the loop starts over
                // and searches again, since the iterator may no longer be valid.
                cv_.wait_until(lock, due);
                continue;
            }
            // Copied because the timer may be erased once the lock is released. With an interval
            // of 10 s, a timer due at 100 and reached at 125 runs once and is next due at 130.
            std::function<void()> handler = next->second.handler;
            // Missed ticks are folded into this one.
            while (next->second.due <= now) next->second.due += next->second.interval;
            // Handlers take a delegate's mutex, while delegates call schedule and cancel with
            // their mutex held; keeping the queue locked here could deadlock the two. A handler
            // may also drop the last reference to a delegate, whose destructor calls cancel.
            lock.unlock();
            handler();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::uint64_t, Timer> timers_;
    // Starts at 1 because delegates use 0 for "no timer".
    std::uint64_t nextId_ = 1;
    std::thread thread_;
};

std::filesystem::filesystem_error fileError(const char* what, const std::filesystem::path& path, int err) {
    return std::filesystem::filesystem_error(what, path, std::error_code(err, std::generic_category()));
}

std::optional<std::int64_t> parseDecimal(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    // Blank text, a lone sign, any other character and a number too large for 64 bits all give no
    // value, so callers need not tell them apart.
    if (s.empty()) return std::nullopt;
    bool negative = false;
    if (s.front() == '+' || s.front() == '-') {
        negative = s.front() == '-';
        s.remove_prefix(1);
        if (s.empty()) return std::nullopt;
    }
    std::int64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        int d = c - '0';
        // Tests before multiplying, so n never overflows. For a last digit 7 the bound is
        // 922337203685477580, which admits the largest 64-bit value; for 8 it is one less, which
        // rejects the next number up.
        if (n > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return negative ? -n : n;
}

// The last "/"-separated piece of a Content-Range value, as the full size.
std::optional<std::int64_t> contentRangeTotal(const std::string& value) {
    std::string_view v(value);
    std::string_view last;
    std::size_t i = 0;
    while (i <= v.size()) {
        std::size_t j = v.find('/', i);
        if (j == std::string_view::npos) j = v.size();
        if (j > i) last = v.substr(i, j - i);
        i = j + 1;
    }
    if (last.empty()) return std::nullopt;
    return parseDecimal(last);
}

// The first byte position of "bytes A-B/T".
std::optional<std::int64_t> contentRangeStart(const std::string& value) {
    std::string_view v(value);
    while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
    if (v.size() < 6) return std::nullopt;
    std::string unit(v.substr(0, 6));
    // The unit is matched in any letter case. The cast matters because tolower is undefined for
    // negative char values.
    for (auto& c : unit) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (unit != "bytes ") return std::nullopt;
    v.remove_prefix(6);
    std::size_t dash = v.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    return parseDecimal(v.substr(0, dash));
}

std::string wholeSeconds(double seconds) {
    // Converting an infinity or NaN to an integer is undefined, so those print as 0. A window of
    // 30.9 prints as 30.
    if (!std::isfinite(seconds)) return "0";
    return std::to_string(static_cast<long long>(std::trunc(seconds)));
}

}  // namespace

const AppLogger& StreamingDownloadDelegate::logger() {
    static const AppLogger l("DownloadUtils");
    return l;
}

std::shared_ptr<StreamingDownloadDelegate> StreamingDownloadDelegate::make(
    std::filesystem::path destination, std::int64_t resumeOffset, std::string path, std::int64_t minStallBytes,
    double stallWindow, ProgressCallback onProgress, ResponseCallback onResponse, std::int64_t maximumSize,
    SizeLimit limit) {
    // The constructor is private, so make_shared could not call it. Shared ownership is required,
    // since attach relies on weak_from_this.
    return std::shared_ptr<StreamingDownloadDelegate>(
        new StreamingDownloadDelegate(std::move(destination), resumeOffset, std::move(path), minStallBytes,
                                      stallWindow, std::move(onProgress), std::move(onResponse), maximumSize, limit));
}

StreamingDownloadDelegate::StreamingDownloadDelegate(std::filesystem::path destination, std::int64_t resumeOffset,
                                                     std::string path, std::int64_t minStallBytes, double stallWindow,
                                                     ProgressCallback onProgress, ResponseCallback onResponse,
                                                     std::int64_t maximumSize, SizeLimit limit)
    : destination_(std::move(destination)),
      resumeOffset_(resumeOffset),
      path_(std::move(path)),
      minStallBytes_(minStallBytes),
      stallWindow_(stallWindow),
      onProgress_(std::move(onProgress)),
      onResponse_(std::move(onResponse)),
      maximumSize_(maximumSize),
      limit_(limit) {}

// Reads only const fields, so it can be called with or without the mutex held.
std::exception_ptr StreamingDownloadDelegate::tooLong() const {
    const std::string bytes = std::to_string(maximumSize_) + " bytes";
    return std::make_exception_ptr(DownloadError::invalidArtifact(
        path_, limit_ == SizeLimit::listed ? "body longer than the listed " + bytes
                                           : "body longer than " + bytes + ", the most a file listed without a size may have"));
}

// Covers a transfer that never completed. No lock is needed: the last owner is gone, and a late
// tick can no longer lock its weak pointer.
StreamingDownloadDelegate::~StreamingDownloadDelegate() {
    if (state_.watchdog != 0) WatchdogQueue::shared().cancel(state_.watchdog);
    if (state_.fd >= 0) ::close(state_.fd);
}

bool StreamingDownloadDelegate::watchdogEnabled() const { return minStallBytes_ >= 1 && stallWindow_ > 0; }

void StreamingDownloadDelegate::cancelWaitingTask() {
    std::shared_ptr<platform::net::HttpTask> task;
    {
        std::lock_guard lock(mutex_);
        // Set even when no task is attached yet; attach then sees the flag and refuses to go on.
        state_.cancelled = true;
        task = state_.task;
    }
    // Called without the lock, in case cancelling leads straight back into a delegate call that
    // takes it.
    if (task) task->cancel();
}

void StreamingDownloadDelegate::attach(std::shared_ptr<platform::net::HttpTask> task) {
    {
        std::unique_lock lock(mutex_);
        if (state_.cancelled) {
            // Fixes the answer now, so a later didComplete for the cancelled task cannot replace
            // it.
            state_.finished = true;
            state_.answerError = std::make_exception_ptr(CancellationError());
            lock.unlock();
            if (task) task->cancel();
            throw CancellationError();
        }
        state_.task = task;
    }
    if (!watchdogEnabled()) return;
    // Held weakly so that an armed timer does not keep the delegate alive.
    std::weak_ptr<StreamingDownloadDelegate> weak = weak_from_this();
    std::lock_guard lock(mutex_);
    // The lock was released after the task was stored, so the transfer may already have ended.
    // Arming a timer then would leave it ticking after didComplete had done its disarming.
    if (state_.finished) return;
    state_.watchdog = WatchdogQueue::shared().schedule(stallWindow_, [weak] {
        if (auto self = weak.lock()) self->checkStall();
    });
}

void StreamingDownloadDelegate::checkStall() {
    std::shared_ptr<platform::net::HttpTask> task;
    {
        std::lock_guard lock(mutex_);
        // Also catches a tick that was already on its way when the timer was cancelled.
        if (state_.finished || state_.stalled || !state_.task) return;
        const std::int64_t current = state_.bytesWritten;
        const std::int64_t atStart = state_.bytesAtWindowStart;
        state_.bytesAtWindowStart = current;
        // With a minimum of 1000, going from 5000 to 5900 bytes in one window is a stall, and
        // going to 6000 is not. Time spent waiting for the response counts too, as nothing is
        // written then.
        if (current - atStart >= minStallBytes_) return;
        // Set before the task is cancelled, so didComplete reports a stall and not the error the
        // cancellation causes.
        state_.stalled = true;
        task = state_.task;
    }
    logger().warning("Download of " + path_ + " stalled (<" + std::to_string(minStallBytes_) + " bytes in " +
                     wholeSeconds(stallWindow_) + "s); cancelling for retry.");
    task->cancel();
}

platform::net::HttpStreamDelegate::Disposition StreamingDownloadDelegate::didReceiveResponse(
    const platform::net::HttpResponse& response) {
    if (onResponse_) onResponse_(response);
    // The descriptor stays -1, so didReceiveData ignores the body and an existing partial file is
    // left untouched.
    if (!response.isSuccess()) return Disposition::allow;  // the caller judges the status; the body is dropped

    // Records the cause for didComplete and refuses the body. The caller must have closed the
    // descriptor already, because it is not in the state yet.
    auto fail = [&](std::exception_ptr error, bool resume) {
        std::lock_guard lock(mutex_);
        (resume ? state_.resumeError : state_.writeError) = std::move(error);
        return Disposition::cancel;
    };
    // Never through a link planted at the partial file.
    int fd = ::open(destination_.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) return fail(std::make_exception_ptr(fileError("Cannot open partial file", destination_, errno)), false);

    std::int64_t start = 0;
    if (response.statusCode == 206) {
        // Append only when the reply continues exactly where the file ends;
        // anything else would splice unrelated bytes into the file.
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            // Saved first, because close may overwrite errno.
            int err = errno;
            ::close(fd);
            return fail(std::make_exception_ptr(fileError("Cannot read partial file size", destination_, err)), false);
        }
        auto range = response.header("Content-Range");
        auto first = range ? contentRangeStart(*range) : std::nullopt;
        // For a resume at 500, the reply must start at 500 and the file must hold exactly 500
        // bytes. A file of 480 would be left with a gap, and a reply starting at 400 would repeat
        // bytes.
        if (!first || *first != resumeOffset_ || static_cast<std::int64_t>(st.st_size) != resumeOffset_) {
            ::close(fd);
            std::string got = first ? std::to_string(*first) : std::string("an unknown position");
            return fail(std::make_exception_ptr(DownloadError::invalidArtifact(
                            path_, "server resumed at " + got + " instead of byte " + std::to_string(resumeOffset_))),
                        true);
        }
        // The file is opened without O_APPEND, so its position starts at 0 and writing there would
        // overwrite the resumed part.
        if (::lseek(fd, 0, SEEK_END) < 0) {
            int err = errno;
            ::close(fd);
            return fail(std::make_exception_ptr(fileError("Cannot position partial file", destination_, err)), false);
        }
        start = resumeOffset_;
    } else {
        // Any other success status is taken as the whole body from byte 0, even when a resume was
        // asked for, so the old bytes must go.
        if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) < 0) {
            int err = errno;
            ::close(fd);
            return fail(std::make_exception_ptr(fileError("Cannot truncate partial file", destination_, err)), false);
        }
    }

    // Stays -1 when the size is unknown. "bytes 500-999/1000" gives 1000 directly; with a star as
    // the total, the start 500 plus a length of 500 gives the same.
    std::int64_t total = -1;
    std::optional<std::int64_t> fromRange;
    if (auto range = response.header("Content-Range")) fromRange = contentRangeTotal(*range);
    if (fromRange) {
        total = *fromRange;
    } else if (response.expectedContentLength >= 0) {
        // A length that does not fit beside the start gives no total.
        if (response.expectedContentLength <= std::numeric_limits<std::int64_t>::max() - start)
            total = start + response.expectedContentLength;
    }

    // An unknown total passes here, and didReceiveData enforces the limit as bytes arrive. Testing
    // start as well catches a resumed part that is already too long when the total is unknown.
    if (maximumSize_ >= 1 && (total > maximumSize_ || start > maximumSize_)) {
        ::close(fd);
        return fail(tooLong(), false);
    }

    // Stored only after every check has passed. From here the state owns the descriptor, and
    // didComplete or the destructor closes it.
    std::lock_guard lock(mutex_);
    state_.fd = fd;
    state_.bytesWritten = start;
    state_.expectedTotal = total;
    return Disposition::allow;
}

void StreamingDownloadDelegate::didReceiveData(const char* data, std::size_t size) {
    bool report = false;
    bool failed = false;
    std::int64_t written = 0, expected = 0;
    {
        std::lock_guard lock(mutex_);
        // Without a file and without an error this is the body of an unsuccessful reply: it is
        // dropped, but the transfer runs on so its response can be returned. After a write error,
        // later chunks only repeat the cancellation.
        if (state_.fd < 0 || state_.writeError) {
            failed = static_cast<bool>(state_.writeError);
        } else if (maximumSize_ >= 1 && (state_.bytesWritten > maximumSize_ ||
                                         size > static_cast<std::uint64_t>(maximumSize_ - state_.bytesWritten))) {
            // Not a byte past the listed size: the server may never stop.
            state_.writeError = tooLong();
            // With a maximum of 1000 and 900 written, a chunk of 100 fits, while one of 101 is
            // refused whole. Subtracting from the maximum avoids the overflow that adding the
            // chunk size could cause.
            failed = true;
        } else {
            std::size_t done = 0;
            // write may take fewer bytes than offered, so the rest is offered again from where it
            // stopped.
            while (done < size) {
                ssize_t n = ::write(state_.fd, data + done, size - done);
                if (n < 0) {
                    if (errno == EINTR) continue;
                    state_.writeError = std::make_exception_ptr(fileError("Cannot write partial file", destination_, errno));
                    break;
                }
                done += static_cast<std::size_t>(n);
            }
            // Counted even after a failed write, so the total includes the part of the chunk that
            // did reach the file.
            state_.bytesWritten += static_cast<std::int64_t>(done);
            if (state_.writeError) {
                failed = true;
            } else {
                report = true;
                written = state_.bytesWritten;
                expected = state_.expectedTotal;
            }
        }
    }
    if (report) {
        // Called outside the lock, so the callback may use bytesWritten() and the other getters,
        // which lock the same non-recursive mutex.
        if (onProgress_) onProgress_(written, expected);
        return;
    }
    if (failed) {
        std::shared_ptr<platform::net::HttpTask> task;
        {
            std::lock_guard lock(mutex_);
            state_.cancelled = true;
            task = state_.task;
        }
        // writeError is already stored, so didComplete prefers it to the error that cancelling
        // produces.
        if (task) task->cancel();
    }
}

void StreamingDownloadDelegate::didComplete(const platform::net::HttpCompletion& completion) {
    std::lock_guard lock(mutex_);
    // Done before the finished test, so the timer is disarmed on every path.
    if (state_.watchdog != 0) {
        WatchdogQueue::shared().cancel(state_.watchdog);
        state_.watchdog = 0;
    }
    if (state_.finished) return;  // answered already
    state_.finished = true;
    // Later cancel requests find no task to act on, and a task that held this delegate could not
    // form a cycle with it.
    state_.task.reset();
    if (state_.fd >= 0) {
        ::close(state_.fd);
        state_.fd = -1;
    }
    // Causes found here come before the transport's own error, which may be no more than the
    // result of our cancelling the task. A stall outranks a write error, and that outranks a
    // resume mismatch.
    if (state_.stalled) {
        state_.answerError = std::make_exception_ptr(DownloadError::stalled(path_, stallWindow_));
    } else if (state_.writeError) {
        state_.answerError = state_.writeError;
    } else if (state_.resumeError) {
        state_.answerError = state_.resumeError;
    } else if (completion.error) {
        state_.answerError = completion.error;
    } else if (completion.response) {
        // An HTTP error status lands here as well, so a 404 is returned as a response and not
        // thrown.
        state_.answerResponse = completion.response;
    } else {
        state_.answerError = std::make_exception_ptr(DownloadError::invalidResponse());
    }
}

platform::net::HttpResponse StreamingDownloadDelegate::answer() const {
    std::lock_guard lock(mutex_);
    // Calling too early is a programming error; this does not wait for the transfer to end.
    if (!state_.finished) throw std::logic_error("the transfer has not been answered yet");
    if (state_.answerError) std::rethrow_exception(state_.answerError);
    // Always filled here, because whatever sets finished also stores either an error or a
    // response. The stored answer is kept, so it can be read again.
    return *state_.answerResponse;
}

std::int64_t StreamingDownloadDelegate::bytesWritten() const {
    std::lock_guard lock(mutex_);
    // Includes the resumed part after a 206: resuming at 500 and receiving 200 bytes gives 700.
    return state_.bytesWritten;
}

std::int64_t StreamingDownloadDelegate::expectedTotal() const {
    std::lock_guard lock(mutex_);
    // The size of the complete file, not of this body alone; -1 until a response is accepted, or
    // when the size is unknown.
    return state_.expectedTotal;
}

bool StreamingDownloadDelegate::isStalled() const {
    std::lock_guard lock(mutex_);
    return state_.stalled;
}

bool StreamingDownloadDelegate::isFinished() const {
    std::lock_guard lock(mutex_);
    return state_.finished;
}

bool StreamingDownloadDelegate::hasWatchdog() const {
    std::lock_guard lock(mutex_);
    // False before attach, with stall detection turned off, and again after didComplete.
    return state_.watchdog != 0;
}

}  // namespace zuruduve
