#pragma once
// Applies the phoneme, sub and say-as elements of a text: sub becomes its
// alias, say-as the interpreter's words, phoneme its content, with the
// phonemes returned as overrides keyed by word index. Everything else the
// parser does not recognise stays in the text character for character.
#include <string_view>

#include "zuruduve/TTS/SSML/SSMLProcessingResult.hpp"

namespace zuruduve {

struct SSMLProcessor {
    static SSMLProcessingResult process(std::string_view text);
};

}  // namespace zuruduve
