#pragma once
// Strict readers for the engine's downloaded JSON files: bounded file reads
// and integers that may carry a zero fraction (44100.0) but nothing else.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace zuruduve::supertonic3json {

// The whole file, or a std::runtime_error with a readable reason (missing,
// unreadable, larger than maxBytes).
std::string readFile(const std::filesystem::path& path, std::uintmax_t maxBytes);

// The parsed document; a parse error becomes a std::runtime_error whose text
// begins with `failurePrefix`.
nlohmann::json parse(const std::string& text, const std::string& failurePrefix);

// A JSON integer (or a float with a zero fraction) inside [min, max]; none otherwise.
std::optional<std::int64_t> integer(const nlohmann::json& value, std::int64_t min, std::int64_t max);

}  // namespace zuruduve::supertonic3json
