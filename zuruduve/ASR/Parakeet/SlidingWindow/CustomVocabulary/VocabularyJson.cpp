/*
 * Reads typed values out of parsed JSON and turns floats into JSON numbers that print briefly. A
 * caller parses the text, then asks for keys while passing the path of the enclosing object, which
 * is extended for nested values so that an error points at the exact spot. The optional readers
 * share one lookup that decides what counts as absent, and the integer readers share one
 * range-checked conversion. Problems found here are thrown as zuruduve::Error, and no state is
 * kept between calls.
 */
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/VocabularyJson.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/system/Error.hpp"
#include "platform/system/JsonReader.hpp"

namespace zuruduve::vocabulary_json {

namespace {

const char* typeName(const nlohmann::json& v) { return v.type_name(); }

// The pointer refers into the object and is good only while that object lives unchanged. find on a
// value that is not an object returns end, so such a value reads as having no keys.
const nlohmann::json* lookup(const nlohmann::json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return nullptr;
    return &*it;
}

// "terms[2]" with key "weight" gives "terms[2].weight".
std::string child(const std::string& path, const char* key) { return path + "." + key; }

int toInt(const nlohmann::json& v, const std::string& path) {
    if (v.is_number_integer()) {
        // Must be tested inside the integer case, since is_number_integer is also true for
        // unsigned values. Read as signed 64-bit, 18446744073709551615 would become -1 and pass
        // the range check below.
        if (v.is_number_unsigned()) {
            auto u = v.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) fail(path, "number does not fit in Int");
            return static_cast<int>(u);
        }
        auto i = v.get<std::int64_t>();
        if (i < std::numeric_limits<int>::min() || i > std::numeric_limits<int>::max())
            fail(path, "number does not fit in Int");
        return static_cast<int>(i);
    }
    if (v.is_number_float()) {
        double d = v.get<double>();
        // Accepts 3.0 as 3 and refuses 3.5. The range is checked before the cast because
        // converting an out-of-range double to int is undefined.
        if (d == std::trunc(d) && d >= std::numeric_limits<int>::min() && d <= std::numeric_limits<int>::max())
            return static_cast<int>(d);
        fail(path, "number does not fit in Int");
    }
    fail(path, std::string("expected an integer but found ") + typeName(v));
}

}  // namespace

// Never returns, and callers rely on that: toInt ends in a call to it without a return statement.
void fail(const std::string& path, const std::string& problem) {
    throw zuruduve::Error("Invalid custom vocabulary JSON at " + path + ": " + problem);
}

std::optional<float> optionalFloat(const nlohmann::json& object, const char* key, const std::string& path) {
    const auto* v = lookup(object, key);
    if (v == nullptr) return std::nullopt;
    if (!v->is_number()) fail(child(path, key), std::string("expected a number but found ") + typeName(*v));
    double d = v->get<double>();
    // Checked before narrowing, as a double such as 1e39 has no float value. Mere loss of
    // precision is accepted.
    if (std::fabs(d) > std::numeric_limits<float>::max()) fail(child(path, key), "number does not fit in Float");
    return static_cast<float>(d);
}

std::optional<int> optionalInt(const nlohmann::json& object, const char* key, const std::string& path) {
    const auto* v = lookup(object, key);
    if (v == nullptr) return std::nullopt;
    return toInt(*v, child(path, key));
}

std::optional<std::vector<int>> optionalIntArray(const nlohmann::json& object, const char* key,
                                                 const std::string& path) {
    const auto* v = lookup(object, key);
    if (v == nullptr) return std::nullopt;
    std::string p = child(path, key);
    if (!v->is_array()) fail(p, std::string("expected an array but found ") + typeName(*v));
    std::vector<int> out;
    out.reserve(v->size());
    // Null means absent for the key alone; a null element reaches toInt and fails under its own
    // index, such as "ids[3]".
    for (std::size_t i = 0; i < v->size(); ++i) out.push_back(toInt((*v)[i], p + "[" + std::to_string(i) + "]"));
    return out;
}

std::optional<std::vector<std::string>> optionalStringArray(const nlohmann::json& object, const char* key,
                                                            const std::string& path) {
    const auto* v = lookup(object, key);
    if (v == nullptr) return std::nullopt;
    std::string p = child(path, key);
    if (!v->is_array()) fail(p, std::string("expected an array but found ") + typeName(*v));
    std::vector<std::string> out;
    out.reserve(v->size());
    for (std::size_t i = 0; i < v->size(); ++i) {
        const auto& e = (*v)[i];
        if (!e.is_string())
            fail(p + "[" + std::to_string(i) + "]", std::string("expected a string but found ") + typeName(e));
        out.push_back(e.get<std::string>());
    }
    return out;
}

// Unlike the optional readers, this reports null as a wrong type instead of treating it as
// missing. An empty string is accepted.
std::string requiredString(const nlohmann::json& object, const char* key, const std::string& path) {
    auto it = object.find(key);
    if (it == object.end()) fail(path, std::string("missing required key \"") + key + "\"");
    if (!it->is_string()) fail(child(path, key), std::string("expected a string but found ") + typeName(*it));
    return it->get<std::string>();
}

// Goes through the float's shortest decimal text, because a direct widening would expose its
// binary rounding: 0.1f would become 0.10000000149011612, while parsing "0.1" gives the double
// that prints as 0.1.
nlohmann::ordered_json floatValue(float value) {
    if (!std::isfinite(value)) return nlohmann::ordered_json(static_cast<double>(value));  // written as null
    char buf[32];
    // to_chars writes no terminator, so one is added for strtod. The shortest form of a float is
    // far below 32 characters, which leaves room for it.
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    *res.ptr = '\0';
    return nlohmann::ordered_json(std::strtod(buf, nullptr));
}

nlohmann::json parse(std::string_view text) {
    try {
        return platform::system::JsonReader::parse(text);
    } catch (const nlohmann::json::exception& e) {  // a syntax error, or a number beyond a double
        // Rethrown as the same type that fail throws, so callers handle one kind of error for bad
        // syntax and bad content.
        throw zuruduve::Error(std::string("Invalid custom vocabulary JSON: ") + e.what());
    }
}

}  // namespace zuruduve::vocabulary_json
