/*
 * Maps each language case to its folder name and derives the repository path and layer count from
 * that name, so the name table is the one source for all three.
 */
#include "zuruduve/TTS/PocketTTS/PocketTtsLanguage.hpp"

namespace zuruduve {

namespace {
// Indexed by the enum's numeric value, so the order must match Case: french24L is 1 and picks
// "french_24l".
const std::array<std::string, 10> kRaw{"english", "french_24l", "german",     "german_24l",  "italian",
                                       "italian_24l", "portuguese", "portuguese_24l", "spanish", "spanish_24l"};
}

const std::string& PocketTtsLanguage::rawValue() const { return kRaw[value_]; }

// Empty or unknown text matches no entry and gives nullopt.
std::optional<PocketTtsLanguage> PocketTtsLanguage::fromRawValue(std::string_view raw) {
    for (auto v : allCases())
        if (v.rawValue() == raw) return v;
    return std::nullopt;
}

const std::array<PocketTtsLanguage, 10>& PocketTtsLanguage::allCases() {
    static const std::array<PocketTtsLanguage, 10> all{english, french24L,  german,        german24L, italian,
                                                        italian24L, portuguese, portuguese24L, spanish, spanish24L};
    return all;
}

std::string PocketTtsLanguage::repoSubdirectory() const { return "v2.1/" + rawValue(); }

int PocketTtsLanguage::transformerLayers() const {
    const std::string& raw = rawValue();
    // The size check comes first because size() - 4 would wrap on a shorter name. "german" ends in
    // "rman" and gives 6; "german_24l" gives 24.
    return raw.size() >= 4 && raw.compare(raw.size() - 4, 4, "_24l") == 0 ? 24 : 6;
}

}  // namespace zuruduve
