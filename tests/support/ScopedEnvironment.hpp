#pragma once
// Sets or unsets environment variables for one test and restores them after.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ScopedEnvironment(const std::string& name, const std::optional<std::string>& value) { set(name, value); }
    ~ScopedEnvironment();
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    // nullopt unsets the variable.
    ScopedEnvironment& set(const std::string& name, const std::optional<std::string>& value);
    ScopedEnvironment& unset(const std::string& name) { return set(name, std::nullopt); }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace testsupport
