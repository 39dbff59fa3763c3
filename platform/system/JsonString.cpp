/*
 * Builds a quoted JSON literal directly at the end of the caller's string. appendJsonString sends
 * ASCII bytes through a switch of escapes and hands any byte from 0x80 up to validSequence, which
 * either measures a well-formed sequence to copy whole or says how many bytes to step over. Output
 * is written as the walk goes on, so a refusal has to cut the string back.
 */
#include "platform/system/JsonString.hpp"

#include <cstdio>

namespace platform::system {

namespace {

// Length of the well-formed UTF-8 sequence at `i`, or 0 with `skip` set to
// the length of the ill-formed part that one replacement character stands for.
std::size_t validSequence(std::string_view s, std::size_t i, std::size_t& skip) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
    // 0x80 to 0xBF cannot start a sequence, and 0xC0 and 0xC1 could only start overlong forms;
    // they reach the last branch and count as one ill-formed byte.
    if (c >= 0xC2 && c <= 0xDF) {
        need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        // After 0xE0, a second byte below 0xA0 would encode a value that fits in two bytes.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
        skip = 1;
        return 0;
    }
    std::size_t k = 1;
    for (; k <= need; ++k) {
        if (i + k >= s.size()) break;
        auto b = static_cast<unsigned char>(s[i + k]);
        unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
        if (b < l || b > h) break;
    }
    // k counts the lead byte and the continuation bytes accepted. E2 82 41 stops at k = 2, so one
    // replacement covers E2 82 and 41 is read again as a letter.
    if (k == need + 1) return k;
    skip = k;
    return 0;
}

}  // namespace

bool appendJsonString(std::string& out, std::string_view s, JsonStringStyle style) {
    const std::size_t start = out.size();
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '/': out += style.escapeSolidus ? "\\/" : "/"; break;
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
            ++i;
            continue;
        }
        std::size_t skip = 0;
        if (std::size_t len = validSequence(s, i, skip); len > 0) {
            out.append(s.substr(i, len));
            i += len;
        } else if (style.replaceInvalidUtf8) {
            out += "\xEF\xBF\xBD";
            i += skip;
        } else {
            // Also removes the opening quotation mark.
            out.resize(start);
            return false;
        }
    }
    out += '"';
    return true;
}

}  // namespace platform::system
