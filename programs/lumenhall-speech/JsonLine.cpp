/*
 * Builds one JSON object from ordered pairs, giving "{}" for no fields.
 */
#include "programs/lumenhall-speech/JsonLine.hpp"

#include "platform/system/JsonString.hpp"

namespace lumenhall {

namespace {

bool appendString(std::string& out, const std::string& s) {
    return platform::system::appendJsonString(out, s, {.escapeSolidus = true, .replaceInvalidUtf8 = false});
}

}  // namespace

std::optional<std::string> serializeJsonLine(const JsonFields& fields) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : fields) {
        if (!first) out += ',';
        first = false;
        // Invalid text is refused, not replaced. Returning here discards the partly built line, so
        // a caller gets a whole object or nothing.
        if (!appendString(out, key)) return std::nullopt;
        out += ':';
        if (!appendString(out, value)) return std::nullopt;
    }
    out += '}';
    return out;
}

}  // namespace lumenhall
