/*
 * Maps the preset voices to and from their short names and derives each voice's style file path.
 */
#include "zuruduve/TTS/Supertonic3/Supertonic3Voice.hpp"

#include "platform/system/Unicode.hpp"

namespace zuruduve {

namespace {
// Must keep the order of Value and allCases: fromRawValue uses the index to pick a case, and
// rawValue uses the case as the index.
constexpr std::array<std::string_view, 10> kRaw{"F1", "F2", "F3", "F4", "F5", "M1", "M2", "M3", "M4", "M5"};
}

std::optional<Supertonic3Voice> Supertonic3Voice::fromRawValue(std::string_view raw) {
    for (std::size_t i = 0; i < kRaw.size(); ++i)
        if (kRaw[i] == raw) return Supertonic3Voice(allCases[i]);
    return std::nullopt;
}

std::optional<Supertonic3Voice> Supertonic3Voice::fromName(std::string_view name) {
    return fromRawValue(platform::system::unicode::toUpper(name));
}

std::string Supertonic3Voice::rawValue() const { return std::string(kRaw[static_cast<std::size_t>(value_)]); }

std::string Supertonic3Voice::fileName() const { return "voice_styles/" + rawValue() + ".json"; }

}  // namespace zuruduve
