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

    // Tokens the flow model takes (prompt plus generated): 500 or 1000.
    constexpr int flowTokenBucket() const noexcept { return value_ == extended ? 1000 : 500; }
    // Mel frames of flow output and vocoder input: 1000 or 2000.
    constexpr int melFrameBucket() const noexcept { return value_ == extended ? 2000 : 1000; }
    // Speech tokens that may still be generated after the voice's prompt
    // tokens and the three appended silence tokens; never below 0.
    int generationBudget(int promptTokens) const noexcept;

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
