/*
 * Installs a system sink that stores log messages under a mutex, since loggers may run on several
 * threads, and removes it on destruction.
 */
#include "tests/support/LogCapture.hpp"

namespace testsupport {

LogCapture::LogCapture() {
    // The sink holds `this`, so it must be detached before the members go away.
    zuruduve::AppLogger::setSystemSink([this](zuruduve::AppLogger::Level level, const std::string& subsystem,
                                              const std::string& category, const std::string& message) {
        std::lock_guard lock(mutex_);
        entries_.push_back({level, subsystem, category, message});
    });
}

LogCapture::~LogCapture() { zuruduve::AppLogger::setSystemSink(nullptr); }

// Returns a copy, which the caller can read without the lock.
std::vector<CapturedLog> LogCapture::entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
}

bool LogCapture::contains(const std::string& fragment, const std::string& category) const {
    std::lock_guard lock(mutex_);
    for (const auto& e : entries_)
        if ((category.empty() || e.category == category) && e.message.find(fragment) != std::string::npos) return true;
    return false;
}

void LogCapture::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

}  // namespace testsupport
