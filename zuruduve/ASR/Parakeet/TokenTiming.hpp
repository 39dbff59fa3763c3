#pragma once
#include <cstdint>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace zuruduve {

// One recognised token.
struct TokenTiming {
    std::string token;  // the piece as shown to users (word-start marker as a blank)
    std::int64_t tokenId = 0;
    double startTime = 0;  // seconds from the start of the audio
    double endTime = 0;
    float confidence = 0;  // the token's probability
    bool operator==(const TokenTiming&) const = default;
};

// JSON object keyed by the field names; reading needs every key, with a
// value of the right kind (nlohmann::json errors otherwise).
void to_json(nlohmann::json& j, const TokenTiming& t);
void from_json(const nlohmann::json& j, TokenTiming& t);

}  // namespace zuruduve
