/*
 * Wraps a two-value enum so that a precision converts to and from text, compares like the plain
 * enum and can key a hash container.
 */
#pragma once
// Precision of the unified Parakeet encoders.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zuruduve {

class UnifiedEncoderPrecision {
public:
    // The values index the text table, so they must stay contiguous from 0.
    enum Case : std::uint8_t { int8, fp16 };

    constexpr UnifiedEncoderPrecision(Case c) noexcept : value_(c) {}
    constexpr operator Case() const noexcept { return value_; }

    // "int8", "fp16".
    const std::string& rawValue() const;
    static std::optional<UnifiedEncoderPrecision> fromRawValue(std::string_view raw);
    static const std::array<UnifiedEncoderPrecision, 2>& allCases();

private:
    Case value_;
};

}  // namespace zuruduve

// Equal precisions share one text and therefore one hash.
template <>
struct std::hash<zuruduve::UnifiedEncoderPrecision> {
    std::size_t operator()(zuruduve::UnifiedEncoderPrecision v) const noexcept { return std::hash<std::string>()(v.rawValue()); }
};
