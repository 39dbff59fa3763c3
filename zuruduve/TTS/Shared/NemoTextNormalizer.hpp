#pragma once
// Hook for an external text-normalisation engine. None is present on this
// system: the hook reports itself unavailable and passes text through.
#include <optional>
#include <string>
#include <string_view>

namespace zuruduve {

struct NemoTextNormalizer {
    enum class Language { english, mandarin, japanese, french, spanish, german, hindi };
    static std::string_view rawValue(Language language);
    static std::optional<Language> languageFromRawValue(std::string_view raw);

    static constexpr bool isAvailable = false;
    static std::string normalize(std::string_view text, Language language);
};

}  // namespace zuruduve
