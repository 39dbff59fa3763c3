#include "zuruduve/Shared/SystemInfoReporter.hpp"

#include "zuruduve/Shared/AppLogger.hpp"
#include "zuruduve/Shared/SystemInfo.hpp"

namespace zuruduve {

SystemInfoReporter& SystemInfoReporter::shared() {
    static SystemInfoReporter* instance = new SystemInfoReporter();
    return *instance;
}

void SystemInfoReporter::logIfNeeded(const AppLogger& logger) {
    {
        std::lock_guard lock(mutex_);
        if (didLog_) return;
        didLog_ = true;
    }
    // Logged outside the lock: the flag alone decides who writes the line.
    logger.info("Host environment: " + SystemInfo::summary());
}

bool SystemInfoReporter::didLog() const {
    std::lock_guard lock(mutex_);
    return didLog_;
}

}  // namespace zuruduve
