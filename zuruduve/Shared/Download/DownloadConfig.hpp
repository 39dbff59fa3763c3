#pragma once
#include <cstdint>

namespace zuruduve {

// Tuning of model downloads.
struct DownloadConfig {
    double timeout = 1800;                 // seconds per file request
    std::int64_t minStallBytes = 1048576;  // below 1 the stall watchdog is off
    double stallWindow = 120;              // seconds; 0 or less turns the watchdog off
    int maxConcurrentFiles = 4;
    // A file listed without a size stops here: the largest real model file
    // is a few GiB, and a server that never ends must not fill the disk.
    static constexpr std::int64_t defaultMaximumUnlistedFileBytes = std::int64_t{16} << 30;
    std::int64_t maximumUnlistedFileBytes = defaultMaximumUnlistedFileBytes;

    static const DownloadConfig& defaultConfig() {
        static const DownloadConfig c{};
        return c;
    }
};

}  // namespace zuruduve
