#pragma once
// The time source of the listener's timers and of the file feed's pacing;
// tests substitute a clock they move by hand.
#include <chrono>

namespace lumenhall {

class Clock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::steady_clock::duration;
    virtual ~Clock() = default;
    virtual TimePoint now() const = 0;
    virtual void sleepUntil(TimePoint deadline) = 0;
};

class SystemClock final : public Clock {
public:
    TimePoint now() const override;
    void sleepUntil(TimePoint deadline) override;
};

// Seconds as a clock duration, rounded to the clock's tick.
Clock::Duration secondsToDuration(double seconds);

}  // namespace lumenhall
