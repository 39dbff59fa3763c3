/*
 * Changes environment variables and logs the previous value at each set() call, so that the
 * destructor can undo them.
 */
#include "tests/support/ScopedEnvironment.hpp"

#include <cstdlib>

namespace testsupport {

ScopedEnvironment& ScopedEnvironment::set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
    return *this;
}

ScopedEnvironment::~ScopedEnvironment() {
    // Newest first, so a name set twice ends with the value it had before the first call.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second) setenv(it->first.c_str(), it->second->c_str(), 1);
        else unsetenv(it->first.c_str());
    }
}

}  // namespace testsupport
