/*
 * Linear searches over the two short language tables, plus the joined list that the
 * unsupported-language error prints. Codes must match exactly, so "EN" is not found.
 */
#include "zuruduve/TTS/Supertonic3/Supertonic3Constants.hpp"

#include <algorithm>

namespace zuruduve {

bool Supertonic3Constants::isAvailable(std::string_view code) {
    return std::find(availableLanguages.begin(), availableLanguages.end(), code) != availableLanguages.end();
}

bool Supertonic3Constants::isCJK(std::string_view code) {
    return std::find(cjkLanguages.begin(), cjkLanguages.end(), code) != cjkLanguages.end();
}

std::string Supertonic3Constants::availableLanguagesText() {
    std::string out;
    for (std::size_t i = 0; i < availableLanguages.size(); ++i) {
        // The separator goes before each code but the first, so none trails.
        if (i) out += ", ";
        out += availableLanguages[i];
    }
    return out;
}

}  // namespace zuruduve
