#include "programs/lumenhall-speech/JsonLine.hpp"

#include <cstdio>

#include "platform/system/Unicode.hpp"

namespace lumenhall {

namespace {

bool appendString(std::string& out, const std::string& s) {
    if (!platform::system::unicode::isValidUtf8(s)) return false;
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '/': out += "\\/"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return true;
}

}  // namespace

std::optional<std::string> serializeJsonLine(const JsonFields& fields) {
    std::string out = "{";
    bool first = true;
    for (const auto& [key, value] : fields) {
        if (!first) out += ',';
        first = false;
        if (!appendString(out, key)) return std::nullopt;
        out += ':';
        if (!appendString(out, value)) return std::nullopt;
    }
    out += '}';
    return out;
}

}  // namespace lumenhall
