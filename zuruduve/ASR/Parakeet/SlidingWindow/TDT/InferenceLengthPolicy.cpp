/*
 * Builds a policy's text from its bits: rawValue 5 (1 + 4) gives "encoderFull+trimmedTail", and a
 * value with none of the three bits gives "actual".
 */
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/InferenceLengthPolicy.hpp"

namespace zuruduve {

std::string InferenceLengthPolicy::description() const {
    std::string out;
    auto add = [&](std::int64_t member, const char* name) {
        if (!contains(member)) return;
        if (!out.empty()) out += '+';
        out += name;
    };
    add(encoderFull, "encoderFull");
    add(preprocessorFull, "preprocessorFull");
    add(trimmedTail, "trimmedTail");
    return out.empty() ? "actual" : out;
}

}  // namespace zuruduve
