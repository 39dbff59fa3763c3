#pragma once
// The process's one writer of standard output (events) and standard error
// (diagnostics). Every part of the program emits and logs through here.
#include <string_view>

#include "programs/lumenhall-voice/Event.hpp"
#include "programs/lumenhall-voice/EventWriter.hpp"

namespace lumenhall::Output {

// Call first thing in main: ignores SIGPIPE, so a reader that has gone away
// gives failed writes instead of killing the program, and opens /dev/null on
// any of descriptors 0-2 that is closed, so no file opened later can take
// descriptor 1 and receive the events.
void prepareProcess();

void emit(const Event& event);
void log(std::string_view message);
// Ends the process with `status` without tearing an event line.
[[noreturn]] void exitProcess(int status);

// The writer on descriptors 1 and 2, made on first use.
EventWriter& writer();

}  // namespace lumenhall::Output
