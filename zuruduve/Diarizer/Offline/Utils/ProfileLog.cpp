/*
 * Sends profiling lines to standard error, with the logger as fallback.
 */
#include "zuruduve/Diarizer/Offline/Utils/ProfileLog.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace zuruduve {

void emitProfileLog(const std::string& message, const AppLogger& logger) {
    const std::string line = "[Profiling] " + message + "\n";
    // Cleared first, so an error code left by an earlier call is not reported as this write's
    // failure.
    errno = 0;
    const bool written = std::fwrite(line.data(), 1, line.size(), stderr) == line.size() && std::fflush(stderr) == 0;
    if (!written)
        logger.warning(std::string("Failed to write profiling log: ") +
                       (errno ? std::strerror(errno) : "short write to standard error"));
}

}  // namespace zuruduve
