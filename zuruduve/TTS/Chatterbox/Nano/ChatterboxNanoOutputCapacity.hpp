#pragma once
// How long an utterance Chatterbox Nano's flow model and vocoder can render.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zuruduve {

class ChatterboxNanoOutputCapacity {
public:
    enum Case : std::uint8_t { standard, extended };

    constexpr ChatterboxNanoOutputCapacity(Case c) noexcept : value_(c) {}
    constexpr operator Case() const noexcept { return value_; }

    // "standard", "extended".
    const std::string& rawValue() const;
    static std::optional<ChatterboxNanoOutputCapacity> fromRawValue(std::string_view raw);
    static const std::array<ChatterboxNanoOutputCapacity, 2>& allCases();

private:
    Case value_;
};

}  // namespace zuruduve

template <>
struct std::hash<zuruduve::ChatterboxNanoOutputCapacity> {
    std::size_t operator()(zuruduve::ChatterboxNanoOutputCapacity c) const noexcept {
        return std::hash<std::string>()(c.rawValue());
    }
};
