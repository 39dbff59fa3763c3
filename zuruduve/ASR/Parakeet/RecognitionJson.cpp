/*
 * Reads JSON fields strictly and prepares floats for writing. required finds a value, and number,
 * integer or string then check its kind before converting it. Mismatches go through wrongKind, so
 * the message names the key.
 */
#include "zuruduve/ASR/Parakeet/RecognitionJson.hpp"

#include <charconv>
#include <limits>

namespace zuruduve::recognitionjson {

namespace {

[[noreturn]] void wrongKind(const nlohmann::json& v, const char* expected, const char* key) {
    throw nlohmann::json::type_error::create(
        302, std::string("type must be ") + expected + ", but is " + v.type_name() + " for key \"" + key + "\"", &v);
}

}  // namespace

double floatAsWritten(float f) {
    if (!std::isfinite(f)) return f;
    char buf[32];
    // The shortest digits that identify the float are parsed again as a double, so 0.95f passes
    // through the text 0.95 to the double nearest to that.
    auto r = std::to_chars(buf, buf + sizeof buf, f);
    double d = f;
    std::from_chars(buf, r.ptr, d);
    return d;
}

const nlohmann::json& required(const nlohmann::json& j, const char* key) {
    // find also returns end() when j is not an object, so an array is reported as a missing key.
    // The result refers into j.
    auto it = j.find(key);
    if (it == j.end())
        throw nlohmann::json::out_of_range::create(403, std::string("key '") + key + "' not found", &j);
    return *it;
}

double number(const nlohmann::json& v, const char* key) {
    if (!v.is_number()) wrongKind(v, "number", key);
    return v.get<double>();
}

std::int64_t integer(const nlohmann::json& v, const char* key) {
    if (v.is_number_integer()) return v.get<std::int64_t>();
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) wrongKind(v, "Int64", key);
        return static_cast<std::int64_t>(u);
    }
    if (v.is_number_float()) {
        // 3.0 passes, 3.5 does not. The range is tested before the cast, which would be undefined
        // for a double outside it.
        const double d = v.get<double>();
        // 2^63 itself does not fit.
        if (std::trunc(d) == d && d >= -9223372036854775808.0 && d < 9223372036854775808.0)
            return static_cast<std::int64_t>(d);
    }
    wrongKind(v, "integer", key);
}

std::string string(const nlohmann::json& v, const char* key) {
    if (!v.is_string()) wrongKind(v, "string", key);
    return v.get<std::string>();
}

void requireObject(const nlohmann::json& j, const char* what) {
    if (!j.is_object()) wrongKind(j, "object", what);
}

}  // namespace zuruduve::recognitionjson
