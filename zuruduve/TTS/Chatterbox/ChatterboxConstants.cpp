/*
 * Supplies two sets of language ids with no id in common, each built on first call and returned by
 * reference to storage that lasts until the program ends.
 */
#include "zuruduve/TTS/Chatterbox/ChatterboxConstants.hpp"

namespace zuruduve {

const std::set<std::string>& ChatterboxConstants::supportedLanguages() {
    static const std::set<std::string> s{"ar", "da", "de", "el", "en", "es", "fi", "fr", "hi",
                                         "it", "ms", "nl", "no", "pl", "pt", "sv", "sw", "tr"};
    return s;
}

const std::set<std::string>& ChatterboxConstants::unsupportedLanguages() {
    static const std::set<std::string> s{"zh", "ja", "he", "ko", "ru"};
    return s;
}

}  // namespace zuruduve
