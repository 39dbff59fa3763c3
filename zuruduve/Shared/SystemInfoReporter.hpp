#pragma once
#include <mutex>

namespace zuruduve {

class AppLogger;

// Logs the host description the first time any component asks, once per
// process, whichever logger comes first.
class SystemInfoReporter {
public:
    static SystemInfoReporter& shared();
    void logIfNeeded(const AppLogger& logger);
    bool didLog() const;

private:
    SystemInfoReporter() = default;
    mutable std::mutex mutex_;
    bool didLog_ = false;
};

}  // namespace zuruduve
