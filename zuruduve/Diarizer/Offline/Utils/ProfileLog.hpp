#pragma once
// The offline stages' timing lines on standard error.
#include <string>

#include "zuruduve/Shared/AppLogger.hpp"

namespace zuruduve {

// Writes "[Profiling] " + message + a line feed to standard error; a failed
// write is logged as a warning through `logger`.
void emitProfileLog(const std::string& message, const AppLogger& logger);

}  // namespace zuruduve
