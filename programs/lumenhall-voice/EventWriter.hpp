#pragma once
// Writes the program's two streams: events as one compact JSON object per
// line, diagnostics as "[ms] message" lines. Both count whole milliseconds
// from the first line either stream gets. Event lines are written whole under
// one lock, so lines from different threads never mix.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "programs/lumenhall-voice/Event.hpp"

namespace lumenhall {

class EventWriter {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    // Writes events to `eventDescriptor` and diagnostics to `diagnosticDescriptor`.
    // The descriptors stay owned by the caller. `clock` is for tests.
    EventWriter(int eventDescriptor, int diagnosticDescriptor, Clock clock = {});
    EventWriter(const EventWriter&) = delete;
    EventWriter& operator=(const EventWriter&) = delete;

    // Never fails towards the caller: an event that cannot be written as JSON
    // (a non-finite number) is dropped, and a write is not retried.
    void emit(const Event& event);
    void log(std::string_view message);
    // Ends the process with `status` while holding the event lock, so no
    // event line is cut short by the exit. A line that is stuck because the
    // reader stopped reading (without closing) holds the exit back for at
    // most two seconds. Never returns.
    [[noreturn]] void exitProcess(int status);

    // Milliseconds since the first call of emit, log or this, truncated.
    std::int64_t elapsedMilliseconds();

    // The line's bytes without the line feed: "type", then "t", then the
    // event's fields in their order. nullopt for a non-finite number.
    static std::optional<std::string> serialize(const Event& event, std::int64_t t);

private:
    std::chrono::steady_clock::time_point now() const;

    int eventDescriptor_;
    int diagnosticDescriptor_;
    Clock clock_;
    std::once_flag startedOnce_;
    std::chrono::steady_clock::time_point started_;
    std::timed_mutex lock_;
    // Set once the reader of the events has gone; later events are dropped.
    std::atomic<bool> eventsClosed_{false};
};

}  // namespace lumenhall
