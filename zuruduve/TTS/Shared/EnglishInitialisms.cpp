/*
 * Returns one fixed set of spellings, built on the first call and shared by reference afterwards.
 */
#include "zuruduve/TTS/Shared/EnglishInitialisms.hpp"

namespace zuruduve {

const std::set<std::string>& EnglishInitialisms::letterNameOverrides() {
    static const std::set<std::string> words{"AI", "US"};
    return words;
}

}  // namespace zuruduve
