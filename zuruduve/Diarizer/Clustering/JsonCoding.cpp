/*
 * Converts dates to and from seconds since the clock's epoch and parses UUID text, throwing
 * std::invalid_argument for input it cannot represent.
 */
#include "zuruduve/Diarizer/Clustering/JsonCoding.hpp"

#include <cmath>
#include <stdexcept>

namespace zuruduve::speakerjson {

double encodeDate(Date date) {
    return std::chrono::duration<double>(date.time_since_epoch()).count();
}

Date decodeDate(double seconds) {
    // About 290 years either side of 1970 fit the clock's nanoseconds.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 9.0e9)
        throw std::invalid_argument("Date out of range: " + std::to_string(seconds));
    // Needs the range check above, as converting an oversized double to an integer is undefined;
    // fractions finer than a clock tick are cut off.
    auto d = std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds));
    return Date(d);
}

UUID decodeUUID(const std::string& text) {
    auto id = UUID::fromString(text);
    if (!id) throw std::invalid_argument("Invalid UUID string: " + text);
    return *id;
}

}  // namespace zuruduve::speakerjson
