/*
 * Backs the clock interface with the steady clock, so changes to the system's wall time do not
 * move a deadline.
 */
#include "programs/lumenhall-speech/Clock.hpp"

#include <thread>

namespace lumenhall {

Clock::TimePoint SystemClock::now() const { return std::chrono::steady_clock::now(); }

void SystemClock::sleepUntil(TimePoint deadline) { std::this_thread::sleep_until(deadline); }

Clock::Duration secondsToDuration(double seconds) {
    return std::chrono::round<Clock::Duration>(std::chrono::duration<double>(seconds));
}

}  // namespace lumenhall
