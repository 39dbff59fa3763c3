#pragma once
// The ten PocketTTS language packs: folder names and flow-LM depths.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zuruduve {

class PocketTtsLanguage {
public:
    enum Case : std::uint8_t {
        english,
        french24L,
        german,
        german24L,
        italian,
        italian24L,
        portuguese,
        portuguese24L,
        spanish,
        spanish24L,
    };

    constexpr PocketTtsLanguage(Case c) noexcept : value_(c) {}
    constexpr operator Case() const noexcept { return value_; }

    // The pack's folder name, e.g. "french_24l".
    const std::string& rawValue() const;
    // Exact, case-sensitive match of a raw value.
    static std::optional<PocketTtsLanguage> fromRawValue(std::string_view raw);
    static const std::array<PocketTtsLanguage, 10>& allCases();

    // "v2.1/" + rawValue(): the pack's folder in the repository.
    std::string repoSubdirectory() const;
    // 24 for the "_24l" packs, 6 otherwise.
    int transformerLayers() const;

private:
    Case value_;
};

}  // namespace zuruduve

template <>
struct std::hash<zuruduve::PocketTtsLanguage> {
    std::size_t operator()(zuruduve::PocketTtsLanguage v) const noexcept { return std::hash<std::string>()(v.rawValue()); }
};
