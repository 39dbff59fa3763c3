/*
 * Turns floating-point numbers into text by letting std::to_chars find the shortest digits that
 * read back as the same value, then arranging those digits anew. format deals with nan, infinity
 * and the sign, and layout chooses between plain and exponent form. formatPrintf stands apart and
 * leaves the work to snprintf.
 */
#include "platform/system/NumberFormat.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace platform::system {

namespace {

// `sci` holds the shortest scientific form from to_chars ("1.6e+04").
std::string layout(std::string_view sci, bool negative, double magnitude, double exponentialFrom) {
    auto ePos = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, ePos))
        if (c != '.') digits += c;
    int exp = std::atoi(std::string(sci.substr(ePos + 1)).c_str());
    std::string out = negative ? "-" : "";
    // Zero is below 1e-4 too and is excepted so that it prints as "0.0".
    if (magnitude != 0 && (magnitude < 1e-4 || magnitude >= exponentialFrom)) {
        out += digits[0];
        if (digits.size() > 1) out += "." + digits.substr(1);
        char buf[16];
        std::snprintf(buf, sizeof buf, "e%c%02d", exp < 0 ? '-' : '+', std::abs(exp));
        return out + buf;
    }
    if (exp < 0) {
        // 0.00123 arrives as digits "123" with exp -3, which puts two zeros after the point.
        out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
        // Digits "16" with exp 4 need five places before the point: three zeros are added, giving
        // "16000.0".
        out += digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0') + ".0";
    } else {
        out += digits.substr(0, static_cast<size_t>(exp) + 1) + "." + digits.substr(static_cast<size_t>(exp) + 1);
    }
    return out;
}

template <class F>
std::string format(F value, double exponentialFrom) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // signbit also sees the sign of negative zero, which prints as "-0.0".
    bool negative = std::signbit(value);
    // Kept in type F: 0.1f yields "0.1", but widened to double first it would yield
    // 0.10000000149011612.
    F magnitude = std::fabs(value);
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, magnitude, std::chars_format::scientific);
    return layout(std::string_view(buf, static_cast<size_t>(res.ptr - buf)), negative, magnitude, exponentialFrom);
}

}  // namespace

std::string formatDouble(double value) { return format(value, 9007199254740992.0 /* 2^53 */); }
std::string formatFloat(float value) { return format(value, 16777216.0 /* 2^24 */); }

std::string formatPrintf(const char* fmt, double value) {
    char buf[128];
    int n = std::snprintf(buf, sizeof buf, fmt, value);
    if (n < 0) return {};
    // snprintf returns the full length even when it had to cut the text, so a result of 128 or
    // more is formatted again in a string with room for the terminator, which is then dropped.
    if (static_cast<size_t>(n) < sizeof buf) return std::string(buf, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n) + 1, '\0');
    std::snprintf(out.data(), out.size(), fmt, value);
    out.resize(static_cast<size_t>(n));
    return out;
}

}  // namespace platform::system
