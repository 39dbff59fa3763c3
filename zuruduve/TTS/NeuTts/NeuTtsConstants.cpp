/*
 * Holds the speaker and emotion names in function-local statics, built on first call and then
 * handed to every caller by reference.
 */
#include "zuruduve/TTS/NeuTts/NeuTtsConstants.hpp"

namespace zuruduve {

const std::array<std::string, 4>& NeuTtsConstants::speakers() {
    static const std::array<std::string, 4> s{"emily", "paul", "sophie", "steven"};
    return s;
}

const std::array<std::string, 7>& NeuTtsConstants::emotions() {
    static const std::array<std::string, 7> e{"angry", "disgusted", "fearful", "happy", "neutral", "sad", "surprised"};
    return e;
}

}  // namespace zuruduve
