#pragma once
// Finds the phoneme, sub and say-as elements of a text. Not an XML parser:
// no nesting, no entities, no validation; other elements (speak, break,
// prosody, ...) and markup that does not fit are left alone.
#include <string_view>
#include <vector>

#include "zuruduve/TTS/SSML/SSMLParsedTag.hpp"

namespace zuruduve {

struct SSMLTagParser {
    static constexpr std::string_view phonemePattern = R"(<phoneme\s+([^>]+)>([^<]*)</phoneme>)";
    static constexpr std::string_view subPattern = R"(<sub\s+([^>]+)>([^<]*)</sub>)";
    static constexpr std::string_view sayAsPattern = R"(<say-as\s+([^>]+)>([^<]*)</say-as>)";

    // The tags, last-starting first. Never fails. Ranges index the text as
    // given when it is valid UTF-8, else its repaired form (each broken
    // sequence replaced by U+FFFD).
    static std::vector<SSMLParsedTag> parse(std::string_view text);
};

}  // namespace zuruduve
