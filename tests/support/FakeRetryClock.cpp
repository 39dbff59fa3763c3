/*
 * Swaps RetryPolicy's sleep for a recording lambda on construction and hands the returned function
 * back on destruction.
 */
#include "tests/support/FakeRetryClock.hpp"

#include <numeric>

namespace testsupport {

FakeRetryClock::FakeRetryClock(std::function<void(double)> onSleep) : onSleep_(std::move(onSleep)) {
    previous_ = zuruduve::RetryPolicy::setSleepFunction([this](double seconds) {
        {
            std::lock_guard lock(mutex_);
            delays_.push_back(seconds);
        }
        // Runs after the lock is released, so the hook can call delays() or total() without
        // deadlocking on mutex_.
        if (onSleep_) onSleep_(seconds);
    });
}

FakeRetryClock::~FakeRetryClock() { zuruduve::RetryPolicy::setSleepFunction(std::move(previous_)); }

std::vector<double> FakeRetryClock::delays() const {
    std::lock_guard lock(mutex_);
    return delays_;
}

double FakeRetryClock::total() const {
    auto d = delays();
    return std::accumulate(d.begin(), d.end(), 0.0);
}

}  // namespace testsupport
