#pragma once
// The program's output lines: compact JSON objects of string values, the
// solidus written as "\/" and other non-ASCII text as plain UTF-8.
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace lumenhall {

// Keys are written in the given order; readers look them up by name.
using JsonFields = std::vector<std::pair<std::string, std::string>>;

// nullopt when a key or value is not valid UTF-8: such a line is not written.
std::optional<std::string> serializeJsonLine(const JsonFields& fields);

}  // namespace lumenhall
