/*
 * Repeats an attempt until it succeeds, fails for good or uses up its attempts, and sorts failures
 * into transient, final and cancelled. A failure travels as an exception_ptr: the loop strips a
 * RetryAfterHint down to the error inside, tests that error, works out a delay and waits through a
 * replaceable sleep function. That function is the state the threads share, so it is read and
 * swapped under one mutex but called outside it.
 */
#include "zuruduve/Shared/Download/RetryPolicy.hpp"

#include <chrono>
#include <cmath>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/net/HttpStatusError.hpp"
#include "platform/net/UrlError.hpp"
#include "platform/system/CancellationToken.hpp"
#include "platform/system/NumberFormat.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"

namespace zuruduve {

namespace {

std::mutex sleepMutex;
// Empty means the real clock. Read and written only while sleepMutex is held.
RetryPolicy::SleepFunction customSleep;

void realSleep(double seconds) {
    using namespace std::chrono;
    // Checked before the early return below, so even a zero delay notices a cancelled task.
    platform::system::checkCancellation();
    // Written as a negation so that NaN returns here too, before it reaches the duration cast.
    if (!(seconds > 0)) return;
    const auto deadline = steady_clock::now() + duration_cast<steady_clock::duration>(duration<double>(seconds));
    for (;;) {
        auto now = steady_clock::now();
        if (now >= deadline) return;
        // The last slice is cut to what remains: a 50 ms wait sleeps about 20, 20 and 10 ms.
        // Cancellation is noticed after about one slice at the latest.
        std::this_thread::sleep_for(std::min<steady_clock::duration>(deadline - now, milliseconds(20)));
        platform::system::checkCancellation();
    }
}

bool retryableUrlCode(platform::net::UrlError::Code code) {
    using C = platform::net::UrlError::Code;
    switch (code) {
        case C::timedOut:
        case C::cannotFindHost:
        case C::cannotConnectToHost:
        case C::networkConnectionLost:
        case C::dnsLookupFailed:
        case C::resourceUnavailable:
        case C::notConnectedToInternet:
        case C::secureConnectionFailed: return true;
        // Covers the cancelled code too, so a cancelled request is not tried again.
        default: return false;
    }
}

}  // namespace

// The base is initialized before the members, so describeError reads the pointer before it is
// moved away.
RetryPolicy::RetryAfterHint::RetryAfterHint(std::exception_ptr underlying, double retryAfter)
    : Error(describeError(underlying)), underlying_(std::move(underlying)), retryAfter_(retryAfter) {}

RetryPolicy::SleepFunction RetryPolicy::setSleepFunction(SleepFunction sleep) {
    std::lock_guard lock(sleepMutex);
    SleepFunction previous = std::move(customSleep);
    customSleep = std::move(sleep);
    return previous;
}

void RetryPolicy::sleep(double seconds) {
    SleepFunction f;
    {
        std::lock_guard lock(sleepMutex);
        // Copied so the mutex is free during the wait; other threads can sleep or install another
        // function meanwhile.
        f = customSleep;
    }
    if (f) {
        f(seconds);
    } else {
        realSleep(seconds);
    }
}

void RetryPolicy::run(const std::string& label, int maxAttempts, double minBackoff, const AppLogger& logger,
                      const std::function<void(int)>& attempt) {
    // The limit is tested after an attempt has failed, so the operation runs once even when
    // maxAttempts is zero or negative.
    for (int n = 1;; ++n) {
        std::exception_ptr error;
        try {
            attempt(n);
            return;
        } catch (...) {
            error = std::current_exception();
        }
        std::exception_ptr underlying = error;
        double hint = 0;
        try {
            std::rethrow_exception(error);
        } catch (const RetryAfterHint& h) {
            underlying = h.underlying();
            hint = h.retryAfter();
        } catch (...) {
        }
        // Rethrows the inner error, so callers see the real failure and not the hint around it.
        if (n >= maxAttempts || !isRetryable(underlying)) std::rethrow_exception(underlying);

        // With minBackoff 2 the waits are 2, 4 and 8 seconds. A server hint of 5 lengthens the
        // first two to 5 and leaves the third at 8; a hint of 120 counts as 30.
        const double backoff = minBackoff * std::pow(2.0, n - 1);
        const double capped = hint > maxServerDelay ? maxServerDelay : hint;
        const double delay = backoff <= capped ? capped : backoff;
        logger.warning("Download attempt " + std::to_string(n) + " for " + label + " failed: " +
                       describeError(underlying) + ". Retrying in " + platform::system::formatPrintf("%.1f", delay) +
                       "s" + (backoff < capped ? " (server Retry-After)" : "") + ".");
        // A cancellation thrown here leaves the loop in place of the download error.
        sleep(delay);
    }
}

bool RetryPolicy::isRetryable(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return isRetryable(e);
    } catch (...) {
        return false;
    }
}

bool RetryPolicy::isRetryable(const std::exception& error) {
    if (auto* u = dynamic_cast<const platform::net::UrlError*>(&error)) return retryableUrlCode(u->code());
    if (auto* d = dynamic_cast<const DownloadError*>(&error)) {
        switch (d->kind()) {
            case DownloadError::Kind::rateLimited:
            case DownloadError::Kind::stalled:
            case DownloadError::Kind::invalidArtifact: return true;
            // This kind only wraps another error, so the inner one decides: an HTTP 503 is
            // retried, a 404 or a missing inner error is not.
            case DownloadError::Kind::downloadFailed: {
                if (!d->underlying()) return false;
                try {
                    std::rethrow_exception(d->underlying());
                } catch (const platform::net::HttpStatusError& s) {
                    return std::string(s.domain()) == "HTTP" && s.code() >= 500 && s.code() <= 599;
                } catch (...) {
                    return false;
                }
            }
            default: return false;
        }
    }
    return false;
}

bool RetryPolicy::isCancellation(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return isCancellation(e);
    } catch (...) {
        return false;
    }
}

// The task runtime's cancellation, a cancelled request, or a system error
// "operation cancelled", looked for along the chain of nested errors (each
// error visited once, so a chain cannot loop).
bool RetryPolicy::isCancellation(const std::exception& error) {
    if (dynamic_cast<const CancellationError*>(&error)) return true;
    std::unordered_set<const void*> visited;
    // Holding them also keeps their addresses from being reused, which would make the visited test
    // match a new error by mistake.
    std::vector<std::exception_ptr> keepAlive;  // the errors `current` points into
    const std::exception* current = &error;
    for (;;) {
        if (!visited.insert(current).second) return false;
        if (auto* u = dynamic_cast<const platform::net::UrlError*>(current);
            u && u->code() == platform::net::UrlError::Code::cancelled)
            return true;
        if (auto* s = dynamic_cast<const std::system_error*>(current);
            s && s->code() == std::errc::operation_canceled)
            return true;
        auto* nested = dynamic_cast<const std::nested_exception*>(current);
        if (nested == nullptr || !nested->nested_ptr()) return false;
        keepAlive.push_back(nested->nested_ptr());
        try {
            std::rethrow_exception(keepAlive.back());
        } catch (const std::exception& next) {
            current = &next;
        } catch (...) {
            return false;
        }
    }
}

}  // namespace zuruduve
