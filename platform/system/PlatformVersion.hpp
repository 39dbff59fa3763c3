#pragma once
// Operating-system version facts behind an injectable provider, so version
// gates can be tested. On Linux the default reports "Linux" 0.0.0.
#include <functional>
#include <string>

namespace platform::system {

struct OperatingSystemVersion {
    std::string name;
    int majorVersion = 0;
    int minorVersion = 0;
    int patchVersion = 0;
    bool isAtLeast(int major, int minor = 0, int patch = 0) const;
};

class PlatformVersion {
public:
    static OperatingSystemVersion current();
    // Replaces the provider process-wide; an empty function restores the default.
    static void setProvider(std::function<OperatingSystemVersion()> provider);
};

}  // namespace platform::system
