#pragma once
// Environment variables are read where they are used; a value that is unset
// or malformed falls back to the caller's default.
#include <optional>
#include <string>

namespace platform::system {

std::optional<std::string> environmentValue(const char* name);
bool environmentIsSet(const char* name);
// Whole-string parses; anything else (empty, trailing junk, out of range) is nullopt.
std::optional<long long> environmentInteger(const char* name);
std::optional<double> environmentDouble(const char* name);
// "1", "true", "yes", "on" / "0", "false", "no", "off", case-insensitive.
std::optional<bool> environmentBool(const char* name);

}  // namespace platform::system
