/*
 * Holds the name of the recommended voice as a compile-time constant.
 */
#pragma once
#include <string_view>

namespace zuruduve {

struct TtsConstants {
    static constexpr std::string_view recommendedVoice = "af_heart";
};

}  // namespace zuruduve
