/*
 * Maps languages to two-letter codes and back through one small table searched linearly in either
 * direction. Normalisation copies the text unchanged and ignores the language.
 */
#include "zuruduve/TTS/Shared/NemoTextNormalizer.hpp"

#include <array>
#include <utility>

namespace zuruduve {

namespace {
// The size is fixed at 7, so a new enumerator needs both a row and a larger count; without a row
// its code comes back empty.
constexpr std::array<std::pair<NemoTextNormalizer::Language, std::string_view>, 7> kLanguages{{
    {NemoTextNormalizer::Language::english, "en"},
    {NemoTextNormalizer::Language::mandarin, "zh"},
    {NemoTextNormalizer::Language::japanese, "ja"},
    {NemoTextNormalizer::Language::french, "fr"},
    {NemoTextNormalizer::Language::spanish, "es"},
    {NemoTextNormalizer::Language::german, "de"},
    {NemoTextNormalizer::Language::hindi, "hi"},
}};
}  // namespace

std::string_view NemoTextNormalizer::rawValue(Language language) {
    for (const auto& [l, raw] : kLanguages)
        if (l == language) return raw;
    return {};
}

// The comparison is exact, so "EN" or "en-US" yields nothing.
std::optional<NemoTextNormalizer::Language> NemoTextNormalizer::languageFromRawValue(std::string_view raw) {
    for (const auto& [l, r] : kLanguages)
        if (r == raw) return l;
    return std::nullopt;
}

std::string NemoTextNormalizer::normalize(std::string_view text, Language) { return std::string(text); }

}  // namespace zuruduve
