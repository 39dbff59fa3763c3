/*
 * Checks the retry loop around downloads and the two classifiers for errors, one for what is worth
 * retrying and one for what is a cancellation. The loop tests pass a callable that throws chosen
 * errors by attempt number, then compare the attempts made, the delays recorded by the fake clock
 * and the captured warnings. A fake clock is created before the loop runs so that the delays are
 * recorded rather than waited for. The classifier tests pass stored exceptions straight in,
 * without a loop.
 */
#include <gtest/gtest.h>

#include <system_error>

#include "platform/net/HttpStatusError.hpp"
#include "platform/net/UrlError.hpp"
#include "platform/system/CancellationToken.hpp"
#include "tests/support/FakeRetryClock.hpp"
#include "tests/support/LogCapture.hpp"
#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/Download/DownloadError.hpp"
#include "zuruduve/Shared/Download/RetryPolicy.hpp"

using platform::net::HttpStatusError;
using platform::net::UrlError;
using zuruduve::DownloadError;
using zuruduve::RetryPolicy;

namespace {

const zuruduve::AppLogger logger("RetryTest");


// make_exception_ptr stores the static type of its argument, so callers pass the concrete error
// type; a base class reference would slice it and change the classification.
template <class E>
std::exception_ptr make(E e) {
    return std::make_exception_ptr(std::move(e));
}

std::vector<std::string> warnings(const testsupport::LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& e : logs.entries())
        if (e.level == zuruduve::AppLogger::Level::warning) out.push_back(e.message);
    return out;
}

// The attempt number goes into the path so that a test can tell which attempt's error it caught.
DownloadError transient(int attempt) {
    return DownloadError::stalled("file.bin #" + std::to_string(attempt), 120);
}

}  // namespace

// A single attempt leaves nothing to wait for, so there is no delay and no warning. RetryAfterHint
// is only a carrier for the loop: the caller must get the DownloadError inside it.
TEST(RetryPolicy, OneAttemptRunsOnceAndThrowsTheUnwrappedError) {
    testsupport::FakeRetryClock clock;
    testsupport::LogCapture logs;
    int calls = 0;
    try {
        RetryPolicy::withRetry("x", 1, 1, logger, [&](int) -> int {
            ++calls;
            throw RetryPolicy::RetryAfterHint(make(DownloadError::rateLimited(429, "m")), 5);
        });
        FAIL();
    } catch (const RetryPolicy::RetryAfterHint&) {
        FAIL() << "the hint escaped";
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::rateLimited);
    }
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(clock.delays().empty());
    EXPECT_TRUE(warnings(logs).empty());
}

// Four attempts have three waits between them, doubling from the minimum: 1, 2, 4. The fourth
// failure is thrown at once, without a wait or a warning, and it is the last error that reaches
// the caller, not the first.
TEST(RetryPolicy, BacksOffExponentiallyAndThrowsTheLastError) {
    testsupport::FakeRetryClock clock;
    testsupport::LogCapture logs;
    std::vector<int> attempts;
    try {
        RetryPolicy::withRetry("models/a.bin", 4, 1, logger, [&](int n) {
            attempts.push_back(n);
            throw transient(n);
        });
        FAIL();
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.path(), "file.bin #4");
    }
    EXPECT_EQ(attempts, (std::vector<int>{1, 2, 3, 4}));
    EXPECT_EQ(clock.delays(), (std::vector<double>{1, 2, 4}));
    auto w = warnings(logs);
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0], "Download attempt 1 for models/a.bin failed: " + std::string(transient(1).what()) +
                        ". Retrying in 1.0s.");
    EXPECT_NE(w[1].find("Retrying in 2.0s."), std::string::npos);
    EXPECT_NE(w[2].find("Download attempt 3 for models/a.bin failed: "), std::string::npos);
    EXPECT_NE(w[2].find("Retrying in 4.0s."), std::string::npos);
}

TEST(RetryPolicy, ReturnsTheFirstSuccess) {
    testsupport::FakeRetryClock clock;
    int value = RetryPolicy::withRetry("x", 4, 0.5, logger, [&](int n) {
        if (n < 3) throw transient(n);
        return n * 10;
    });
    EXPECT_EQ(value, 30);
    EXPECT_EQ(clock.delays(), (std::vector<double>{0.5, 1.0}));
    int runs = 0;
    RetryPolicy::withRetry("void", 2, 1, logger, [&](int) { ++runs; });
    EXPECT_EQ(runs, 1);
}

// The wait is the larger of the backoff and the hint, with the hint cut to 30. A hint of 120 after
// the first failure gives 30, while a hint of 1 after the third failure loses to a backoff of 4.
// The log suffix appears only when the hint is the longer one, so equal values of 2 have none.
TEST(RetryPolicy, HonoursTheServerHintUpToItsCap) {
    struct Case {
        int failAttempts;  // the hint comes with the last failing attempt
        double hint;
        double minBackoff;
        double expected;
        bool suffix;
    };
    for (const Case& c : std::initializer_list<Case>{
             {1, 10, 1, 10, true},
             {1, 120, 1, 30, true},
             {3, 1, 1, 4, false},
             {2, 2, 1, 2, false},  // equal to the backoff: taken, no suffix
             {1, 0.25, 1, 1, false},
         }) {
        testsupport::FakeRetryClock clock;
        testsupport::LogCapture logs;
        RetryPolicy::withRetry("f", 5, c.minBackoff, logger, [&](int n) {
            // Earlier failures carry no hint, so the backoff has already grown by the time the
            // hint arrives.
            if (n < c.failAttempts) throw transient(n);
            if (n == c.failAttempts)
                throw RetryPolicy::RetryAfterHint(make(DownloadError::rateLimited(429, "slow")), c.hint);
            return 0;
        });
        auto d = clock.delays();
        ASSERT_EQ(d.size(), static_cast<std::size_t>(c.failAttempts)) << c.hint;
        EXPECT_EQ(d.back(), c.expected) << c.hint;
        auto w = warnings(logs).back();
        const std::string tail = c.suffix ? "s (server Retry-After)." : "s.";
        // The short tail cannot match a line with the suffix, which ends in a bracket and a full
        // stop, so this also proves the suffix is absent.
        EXPECT_EQ(w.substr(w.size() - tail.size()), tail) << w;
    }
}

// The wrapped error decides whether to retry; a server hint does not turn a permanent error into a
// transient one.
TEST(RetryPolicy, AHintAroundAPermanentErrorIsNotRetried) {
    testsupport::FakeRetryClock clock;
    int calls = 0;
    try {
        RetryPolicy::withRetry("x", 4, 1, logger, [&](int) -> int {
            ++calls;
            throw RetryPolicy::RetryAfterHint(make(DownloadError::invalidResponse()), 3);
        });
        FAIL();
    } catch (const RetryPolicy::RetryAfterHint&) {
        FAIL() << "the hint escaped";
    } catch (const DownloadError& e) {
        EXPECT_EQ(e.kind(), DownloadError::Kind::invalidResponse);
    }
    EXPECT_EQ(calls, 1);
}

// The hook throws where the wait would be, as a cancelled sleep does. The exception has to leave
// the loop as it is, not count as one more failed attempt.
TEST(RetryPolicy, CancellationDuringAWaitEndsTheLoop) {
    testsupport::FakeRetryClock clock([](double) { throw zuruduve::CancellationError(); });
    int calls = 0;
    EXPECT_THROW(RetryPolicy::withRetry("x", 4, 1, logger,
                                        [&](int n) {
                                            ++calls;
                                            throw transient(n);
                                        }),
                 zuruduve::CancellationError);
    EXPECT_EQ(calls, 1);
}

// No fake clock here, so this is the real sleep. It has to notice the cancelled token at once, or
// the test would sit for an hour.
TEST(RetryPolicy, TheRealSleepStopsForACancelledTask) {
    platform::system::CancellationToken token;
    token.cancel();
    platform::system::CancellationScope scope(token);
    EXPECT_THROW(RetryPolicy::sleep(3600), zuruduve::CancellationError);
}

// Transport errors are sorted by code: a failed secure connection may be retried, an untrusted
// certificate may not. Among download errors an invalid artifact is retryable, so a damaged file
// is fetched again, while an invalid response is not.
TEST(RetryPolicy, ClassifiesTransientFailures) {
    using C = UrlError::Code;
    for (C code : {C::timedOut, C::cannotFindHost, C::cannotConnectToHost, C::networkConnectionLost,
                   C::dnsLookupFailed, C::resourceUnavailable, C::notConnectedToInternet, C::secureConnectionFailed})
        EXPECT_TRUE(RetryPolicy::isRetryable(make(UrlError(code)))) << static_cast<int>(code);
    for (C code : {C::cancelled, C::badURL, C::unknown, C::httpTooManyRedirects, C::badServerResponse,
                   C::serverCertificateUntrusted})
        EXPECT_FALSE(RetryPolicy::isRetryable(make(UrlError(code)))) << static_cast<int>(code);

    EXPECT_TRUE(RetryPolicy::isRetryable(make(DownloadError::rateLimited(429, "m"))));
    EXPECT_TRUE(RetryPolicy::isRetryable(make(DownloadError::stalled("p", 1))));
    EXPECT_TRUE(RetryPolicy::isRetryable(make(DownloadError::invalidArtifact("p", "r"))));
    EXPECT_FALSE(RetryPolicy::isRetryable(make(DownloadError::modelNotFound("p"))));
    EXPECT_FALSE(RetryPolicy::isRetryable(make(DownloadError::htmlErrorResponse("p", "s"))));
    EXPECT_FALSE(RetryPolicy::isRetryable(make(DownloadError::networkDisabled("o"))));
    EXPECT_FALSE(RetryPolicy::isRetryable(make(DownloadError::modelMissing("r", {}))));
    EXPECT_FALSE(RetryPolicy::isRetryable(make(DownloadError::invalidResponse())));

    // For a wrapped HTTP status the retryable range is 500 to 599; 499 and 600 pin its two edges.
    for (int status : {500, 503, 599})
        EXPECT_TRUE(RetryPolicy::isRetryable(make(DownloadError::downloadFailed("p", make(HttpStatusError(status))))));
    for (int status : {404, 499, 600})
        EXPECT_FALSE(RetryPolicy::isRetryable(make(DownloadError::downloadFailed("p", make(HttpStatusError(status))))));
    // The same timeout is retryable when it stands alone, but not once it is wrapped in
    // downloadFailed.
    EXPECT_FALSE(RetryPolicy::isRetryable(
        make(DownloadError::downloadFailed("p", make(UrlError(UrlError::Code::timedOut))))));

    // isRetryable does not look inside a hint, so the loop has to take out the wrapped error
    // before asking.
    EXPECT_FALSE(RetryPolicy::isRetryable(make(RetryPolicy::RetryAfterHint(make(transient(1)), 1))));
    EXPECT_FALSE(RetryPolicy::isRetryable(make(std::runtime_error("x"))));
    EXPECT_FALSE(RetryPolicy::isRetryable(make(zuruduve::CancellationError())));
    // A null pointer needs its own check, because rethrowing a null exception_ptr is undefined.
    EXPECT_FALSE(RetryPolicy::isRetryable(std::exception_ptr()));
}

TEST(RetryPolicy, RecognisesCancellations) {
    EXPECT_TRUE(RetryPolicy::isCancellation(make(zuruduve::CancellationError())));
    EXPECT_TRUE(RetryPolicy::isCancellation(make(UrlError(UrlError::Code::cancelled))));
    EXPECT_FALSE(RetryPolicy::isCancellation(make(UrlError(UrlError::Code::timedOut))));
    EXPECT_FALSE(RetryPolicy::isCancellation(make(DownloadError::stalled("p", 1))));
    EXPECT_FALSE(RetryPolicy::isCancellation(make(std::runtime_error("x"))));

    // A cancelled file operation two levels down a chain of nested errors.
    std::exception_ptr deep;
    // throw_with_nested records the exception being handled, so each call has to sit inside a
    // catch block. The chain, from the outside in, is install failed, copy failed,
    // operation_canceled, and the classifier must walk down to the innermost one.
    try {
        try {
            try {
                throw std::system_error(std::make_error_code(std::errc::operation_canceled));
            } catch (...) {
                std::throw_with_nested(std::runtime_error("copy failed"));
            }
        } catch (...) {
            std::throw_with_nested(std::runtime_error("install failed"));
        }
    } catch (...) {
        deep = std::current_exception();
    }
    EXPECT_TRUE(RetryPolicy::isCancellation(deep));

    // The counterpart with a different cause: nesting alone does not make a cancellation, the
    // error code at the bottom does.
    std::exception_ptr plain;
    try {
        try {
            throw std::system_error(std::make_error_code(std::errc::no_space_on_device));
        } catch (...) {
            std::throw_with_nested(std::runtime_error("copy failed"));
        }
    } catch (...) {
        plain = std::current_exception();
    }
    EXPECT_FALSE(RetryPolicy::isCancellation(plain));
}
