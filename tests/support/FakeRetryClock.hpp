#pragma once
// Replaces RetryPolicy's sleep while it lives: waits return at once and are
// recorded, so retry tests never wait. An optional hook runs at every wait
// (to cancel a task mid-wait, or to change the hub between attempts).
#include <functional>
#include <mutex>
#include <vector>

#include "zuruduve/Shared/Download/RetryPolicy.hpp"

namespace testsupport {

class FakeRetryClock {
public:
    explicit FakeRetryClock(std::function<void(double seconds)> onSleep = nullptr);
    ~FakeRetryClock();
    FakeRetryClock(const FakeRetryClock&) = delete;
    FakeRetryClock& operator=(const FakeRetryClock&) = delete;

    std::vector<double> delays() const;  // seconds, in order
    double total() const;

private:
    mutable std::mutex mutex_;
    std::vector<double> delays_;
    std::function<void(double)> onSleep_;
    zuruduve::RetryPolicy::SleepFunction previous_;
};

}  // namespace testsupport
