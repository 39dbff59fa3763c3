/*
 * Answers version queries from a process-wide provider that can be swapped while the program runs.
 */
#include "platform/system/PlatformVersion.hpp"

#include <mutex>
#include <tuple>

namespace platform::system {

namespace {
std::mutex providerMutex;
std::function<OperatingSystemVersion()> provider;
}  // namespace

bool OperatingSystemVersion::isAtLeast(int major, int minor, int patch) const {
    // Tuples compare from the left, so 14.2.0 is at least 13.5.0 although its minor number is
    // smaller.
    return std::tie(majorVersion, minorVersion, patchVersion) >= std::tie(major, minor, patch);
}

OperatingSystemVersion PlatformVersion::current() {
    std::function<OperatingSystemVersion()> p;
    {
        std::lock_guard lock(providerMutex);
        // Copied under the lock but called after its release, so a provider may itself call
        // setProvider without deadlock.
        p = provider;
    }
    if (p) return p();
    return OperatingSystemVersion{"Linux", 0, 0, 0};
}

void PlatformVersion::setProvider(std::function<OperatingSystemVersion()> p) {
    std::lock_guard lock(providerMutex);
    provider = std::move(p);
}

}  // namespace platform::system
