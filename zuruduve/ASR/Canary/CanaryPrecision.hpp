/*
 * A small value type that wraps an enumerator, so a precision can carry methods and still be
 * compared or switched on like a plain enum.
 */
#pragma once
// Weight precision of the Canary model set.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zuruduve {

class CanaryPrecision {
public:
    // The numeric values index the name table, so reordering them means reordering that table.
    enum Case : std::uint8_t { int4, fp16, int8 };

    constexpr CanaryPrecision(Case c) noexcept : value_(c) {}
    constexpr operator Case() const noexcept { return value_; }

    // "int4", "fp16", "int8".
    const std::string& rawValue() const;
    // Matching is exact and case-sensitive; other text gives nullopt.
    static std::optional<CanaryPrecision> fromRawValue(std::string_view raw);
    static const std::array<CanaryPrecision, 3>& allCases();

private:
    Case value_;
};

}  // namespace zuruduve

template <>
struct std::hash<zuruduve::CanaryPrecision> {
    std::size_t operator()(zuruduve::CanaryPrecision p) const noexcept { return std::hash<std::string>()(p.rawValue()); }
};
