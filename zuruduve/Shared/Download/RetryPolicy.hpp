#pragma once
// The retry loop every network step of a download runs in, and the two tests
// that sort failures: transient (worth another attempt, no reason to purge a
// cache) and cancellation (never retried, never a reason to purge).
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "platform/system/Error.hpp"

namespace zuruduve {

class AppLogger;

class RetryPolicy {
public:
    // Thrown by an attempt instead of its plain error when the server asked
    // for a delay; the loop unwraps it, so it never leaves withRetry.
    class RetryAfterHint : public Error {
    public:
        RetryAfterHint(std::exception_ptr underlying, double retryAfter);
        const std::exception_ptr& underlying() const noexcept { return underlying_; }
        double retryAfter() const noexcept { return retryAfter_; }

    private:
        std::exception_ptr underlying_;
        double retryAfter_;
    };

    static constexpr double maxServerDelay = 30;  // seconds

    // Runs operation(n) for n = 1, 2, ... until it returns, a failure is not
    // transient, or maxAttempts is reached; waits max(minBackoff * 2^(n-1),
    // min(server hint, 30)) between attempts and logs each retry through
    // `logger`. Throws the last attempt's error, unwrapped.
    template <class Operation>
    static auto withRetry(const std::string& label, int maxAttempts, double minBackoff, const AppLogger& logger,
                          Operation&& operation) -> std::invoke_result_t<Operation&, int> {
        using T = std::invoke_result_t<Operation&, int>;
        if constexpr (std::is_void_v<T>) {
            run(label, maxAttempts, minBackoff, logger, [&](int n) { operation(n); });
        } else {
            std::optional<T> result;
            run(label, maxAttempts, minBackoff, logger, [&](int n) { result.emplace(operation(n)); });
            return std::move(*result);
        }
    }

    static bool isRetryable(const std::exception_ptr& error);
    static bool isRetryable(const std::exception& error);
    static bool isCancellation(const std::exception_ptr& error);
    static bool isCancellation(const std::exception& error);

    // Waits between attempts go through this function (seconds), so tests can
    // record them instead of sleeping. The real one sleeps in short slices and
    // throws CancellationError as soon as the current task is cancelled.
    using SleepFunction = std::function<void(double seconds)>;
    // Installs `sleep` (nullptr restores the real clock) and returns the previous one.
    static SleepFunction setSleepFunction(SleepFunction sleep);
    static void sleep(double seconds);

private:
    static void run(const std::string& label, int maxAttempts, double minBackoff, const AppLogger& logger,
                    const std::function<void(int)>& attempt);
};

}  // namespace zuruduve
