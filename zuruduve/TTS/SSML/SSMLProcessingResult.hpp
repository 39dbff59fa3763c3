#pragma once
#include <string>
#include <vector>

#include "zuruduve/TTS/SSML/TtsPhoneticOverride.hpp"

namespace zuruduve {

struct SSMLProcessingResult {
    std::string text;                                   // recognised elements replaced
    std::vector<TtsPhoneticOverride> phoneticOverrides; // by ascending wordIndex
    bool operator==(const SSMLProcessingResult&) const = default;
};

}  // namespace zuruduve
