#pragma once
// Reading and writing helpers shared by the JSON forms of the recognition
// results. Include only from .cpp files: it pulls in nlohmann/json.hpp.
#include <cmath>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace zuruduve::recognitionjson {

// A Float written with its own shortest digits (0.95, not 0.949999988079071).
double floatAsWritten(float f);

// The value under `key`; a missing key throws nlohmann::json::out_of_range,
// a value of another kind nlohmann::json::type_error.
const nlohmann::json& required(const nlohmann::json& j, const char* key);
// Numbers only: nlohmann would otherwise read a boolean as 0 or 1.
double number(const nlohmann::json& v, const char* key);
// A whole number (an integral floating-point value such as 3.0 counts).
std::int64_t integer(const nlohmann::json& v, const char* key);
std::string string(const nlohmann::json& v, const char* key);
void requireObject(const nlohmann::json& j, const char* what);

}  // namespace zuruduve::recognitionjson
