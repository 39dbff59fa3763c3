#pragma once
// Where the PocketTTS models run, which decides the model files it needs.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zuruduve {

class PocketTtsModelPlacement {
public:
    enum Case : std::uint8_t { gpu, ane, aneState };

    constexpr PocketTtsModelPlacement(Case c) noexcept : value_(c) {}
    constexpr operator Case() const noexcept { return value_; }

    // "gpu", "ane", "ane-state".
    const std::string& rawValue() const;
    static std::optional<PocketTtsModelPlacement> fromRawValue(std::string_view raw);
    static const std::array<PocketTtsModelPlacement, 3>& allCases();

private:
    Case value_;
};

}  // namespace zuruduve

template <>
struct std::hash<zuruduve::PocketTtsModelPlacement> {
    std::size_t operator()(zuruduve::PocketTtsModelPlacement v) const noexcept { return std::hash<std::string>()(v.rawValue()); }
};
