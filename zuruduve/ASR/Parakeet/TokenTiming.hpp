#pragma once
#include <cstdint>
#include <string>

namespace zuruduve {

// One recognised token.
struct TokenTiming {
    std::string token;
    std::int64_t tokenId = 0;
    double startTime = 0;  // seconds from the start of the audio
    double endTime = 0;
    float confidence = 0;
    bool operator==(const TokenTiming&) const = default;
};

}  // namespace zuruduve
