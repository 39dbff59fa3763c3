#pragma once
// Parsing of the multilingual Nemotron engine's tuning variables: the whole
// text must be the number (C locale, an optional sign, no blanks around it);
// anything else, and a value that is not finite, does not parse.
#include <optional>
#include <string_view>

namespace zuruduve::NemotronMultilingualSettings {

std::optional<double> parseNumber(std::string_view text);
std::optional<long long> parseInteger(std::string_view text);
// The environment variable's value through the parsers above; none when unset.
std::optional<double> environmentNumber(const char* name);
std::optional<long long> environmentInteger(const char* name);
// None when the variable is unset; else whether its value, lower-cased, is
// "0", "false" or "no".
std::optional<bool> environmentSaysNo(const char* name);

}  // namespace zuruduve::NemotronMultilingualSettings
