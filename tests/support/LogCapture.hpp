#pragma once
// Captures what loggers send to the system sink while it lives.
#include <mutex>
#include <string>
#include <vector>

#include "zuruduve/Shared/AppLogger.hpp"

namespace testsupport {

struct CapturedLog {
    zuruduve::AppLogger::Level level;
    std::string subsystem;
    std::string category;
    std::string message;
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    std::vector<CapturedLog> entries() const;
    // True when some captured message contains `fragment` (optionally in one category).
    bool contains(const std::string& fragment, const std::string& category = {}) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<CapturedLog> entries_;
};

}  // namespace testsupport
