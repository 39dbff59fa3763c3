#pragma once
// Typed reads and writes of JSON values for the term-list documents, with
// decoding errors that name the offending key.
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace zuruduve::vocabulary_json {

[[noreturn]] void fail(const std::string& path, const std::string& problem);

// Absent when the key is missing or null; throws on any other type.
std::optional<float> optionalFloat(const nlohmann::json& object, const char* key, const std::string& path);
std::optional<int> optionalInt(const nlohmann::json& object, const char* key, const std::string& path);
std::optional<std::vector<int>> optionalIntArray(const nlohmann::json& object, const char* key,
                                                 const std::string& path);
std::optional<std::vector<std::string>> optionalStringArray(const nlohmann::json& object, const char* key,
                                                            const std::string& path);
std::string requiredString(const nlohmann::json& object, const char* key, const std::string& path);

// A float as a JSON number with its shortest decimal digits ("0.52", not
// "0.5199999809265137").
nlohmann::ordered_json floatValue(float value);

nlohmann::json parse(std::string_view text);

}  // namespace zuruduve::vocabulary_json
