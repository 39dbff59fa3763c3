/*
 * Builds protocol events as a type name and fields in the order they are to be written. The C++
 * type of each value picks an EventValue constructor and with it the JSON type. Nothing is shared
 * between calls, and text is copied, so a view passed in need only last for the call.
 */
#include "programs/lumenhall-voice/Event.hpp"

#include <cmath>

namespace lumenhall::events {

namespace {
std::string_view name(SpeechState s) { return s == SpeechState::start ? "start" : "end"; }
std::string_view name(SayState s) { return s == SayState::start ? "start" : "end"; }
}  // namespace

// For example, 0.126 becomes 12.6, then 13, then 0.13.
double roundedFraction(double fraction) { return std::round(fraction * 100) / 100; }

Event ready(std::int64_t loadMs, bool voices) { return {"ready", {{"loadMs", loadMs}, {"voices", voices}}}; }

Event progress(std::string_view what, double fraction) {
    return {"progress", {{"what", what}, {"fraction", fraction}}};
}

// Must stay separate from the double overload: without it, a call with 1 would convert and be
// stored as a floating-point number.
Event progress(std::string_view what, int fraction) {
    return {"progress", {{"what", what}, {"fraction", fraction}}};
}

Event speech(SpeechState state) { return {"speech", {{"state", name(state)}}}; }

Event partial(std::string_view text) { return {"partial", {{"text", text}}}; }

Event final(std::string_view text, std::int64_t endpointMs, std::int64_t asrMs) {
    return {"final", {{"text", text}, {"endpointMs", endpointMs}, {"asrMs", asrMs}}};
}

Event bargein() { return {"bargein", {}}; }

Event say(std::string_view id, SayState state) { return {"say", {{"id", id}, {"state", name(state)}}}; }

Event saySkipped(std::string_view id) {
    return {"say", {{"id", id}, {"state", name(SayState::end)}, {"skipped", true}}};
}

Event idle() { return {"idle", {}}; }

Event error(std::string_view message, bool fatal) { return {"error", {{"message", message}, {"fatal", fatal}}}; }

Event transcript(std::string_view text, std::int64_t seconds, std::int64_t ms) {
    return {"transcript", {{"text", text}, {"seconds", seconds}, {"ms", ms}}};
}

Event said(std::int64_t ms) { return {"said", {{"ms", ms}}}; }

}  // namespace lumenhall::events
