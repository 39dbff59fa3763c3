#pragma once
// One event of the program's standard-output protocol: a type and named
// fields holding strings, integers, floating-point numbers or booleans. The
// helpers below build every event the program sends, so each field's name
// and JSON type is fixed in one place.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace lumenhall {

// A field value. Integers and floating-point numbers stay apart: 0 and 0.0
// are different bytes on the wire.
class EventValue {
public:
    using Storage = std::variant<std::string, std::int64_t, double, bool>;

    EventValue(std::string value) : storage_(std::move(value)) {}
    EventValue(std::string_view value) : storage_(std::string(value)) {}
    EventValue(const char* value) : storage_(std::string(value)) {}
    EventValue(bool value) : storage_(value) {}
    EventValue(int value) : storage_(static_cast<std::int64_t>(value)) {}
    EventValue(long value) : storage_(static_cast<std::int64_t>(value)) {}
    EventValue(long long value) : storage_(static_cast<std::int64_t>(value)) {}
    EventValue(double value) : storage_(value) {}

    const Storage& storage() const noexcept { return storage_; }
    bool operator==(const EventValue& other) const = default;

private:
    Storage storage_;
};

struct EventField {
    std::string key;
    EventValue value;
    bool operator==(const EventField& other) const = default;
};

// "type" and "t" are set by the writer; fields of those names are replaced.
struct Event {
    std::string type;
    std::vector<EventField> fields;
    bool operator==(const Event& other) const = default;
};

namespace events {

enum class SpeechState { start, end };
enum class SayState { start, end };

// A download fraction rounded half away from zero to two decimals.
double roundedFraction(double fraction);

Event ready(std::int64_t loadMs, bool voices);
// "fraction" as a floating-point number (0.25, 0.5, rounded fractions).
Event progress(std::string_view what, double fraction);
// "fraction" as an integer (the 0 and 1 around preparing the voices, the 0
// before the turn model's download).
Event progress(std::string_view what, int fraction);
Event speech(SpeechState state);
Event partial(std::string_view text);
Event final(std::string_view text, std::int64_t endpointMs, std::int64_t asrMs);
Event bargein();
Event say(std::string_view id, SayState state);
// A line that could not be spoken because there is no speaking queue.
Event saySkipped(std::string_view id);
Event idle();
Event error(std::string_view message, bool fatal);
Event transcript(std::string_view text, std::int64_t seconds, std::int64_t ms);
Event said(std::int64_t ms);

}  // namespace events

}  // namespace lumenhall
