#pragma once
// The program's main queue: work posted from any thread and one-shot timers,
// all run one at a time on the thread that drives the loop.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "programs/lumenhall-speech/Clock.hpp"

namespace lumenhall {

class RunLoop {
public:
    using TimerId = std::uint64_t;

    explicit RunLoop(Clock& clock);
    RunLoop(const RunLoop&) = delete;
    RunLoop& operator=(const RunLoop&) = delete;

    Clock& clock() const { return clock_; }

    // Runs `work` on the loop's thread, after everything posted before it.
    void post(std::function<void()> work);
    // Runs `work` once, `seconds` from now; the id cancels it.
    TimerId scheduleAfter(double seconds, std::function<void()> work);
    // Cancelling a timer that already ran (or an unknown id) does nothing.
    void cancel(TimerId id);

    // Drives the loop on the calling thread until quit().
    void run();
    void quit();

    // Runs every item that is due at the clock's present time, including items
    // that become due while doing so; returns how many ran. Tests step a
    // manual clock with this.
    std::size_t runDue();
    std::optional<Clock::TimePoint> nextDeadline() const;

private:
    using Key = std::pair<Clock::TimePoint, TimerId>;
    TimerId add(Clock::TimePoint when, std::function<void()> work);
    std::optional<std::function<void()>> takeDue();

    Clock& clock_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::map<Key, std::function<void()>> items_;
    std::map<TimerId, Clock::TimePoint> deadlines_;
    TimerId nextId_ = 1;
    bool quit_ = false;
};

}  // namespace lumenhall
