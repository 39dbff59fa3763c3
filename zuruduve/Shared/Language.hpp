#pragma once
// The optional language hint of a recognition, tied to its writing script.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zuruduve {

enum class Script { latin, cyrillic, greek };

class Language {
public:
    enum Case : std::uint8_t {
        english, spanish, french, german, italian, portuguese, romanian, dutch, danish, swedish,
        finnish, hungarian, estonian, latvian, lithuanian, maltese, polish, czech, slovak, slovenian,
        croatian, bosnian, russian, ukrainian, belarusian, bulgarian, serbian, greek,
    };
    static constexpr std::size_t caseCount = 28;

    constexpr Language(Case c) noexcept : value_(c) {}
    constexpr operator Case() const noexcept { return value_; }

    // The ISO 639-1 code ("en").
    const std::string& rawValue() const;
    Script script() const noexcept;
    // Exactly one of the 28 two-letter codes, case-sensitive.
    static std::optional<Language> fromRawValue(std::string_view raw) noexcept;
    static const std::array<Language, caseCount>& allCases();

private:
    Case value_;
};

}  // namespace zuruduve

template <>
struct std::hash<zuruduve::Language> {
    std::size_t operator()(zuruduve::Language l) const noexcept { return std::hash<std::string>()(l.rawValue()); }
};
