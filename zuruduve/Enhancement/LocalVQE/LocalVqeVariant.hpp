/*
 * Wraps one enum case as a value that converts implicitly to and from it, has a string form, and
 * can key unordered containers.
 */
#pragma once
// The LocalVQE model releases: v1.3 (4.8M parameters) and v1.2 (1.3M).
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zuruduve {

class LocalVqeVariant {
public:
    // These values index the raw string table, so reorder both together.
    enum Case : std::uint8_t { v13, v12 };

    constexpr LocalVqeVariant(Case c) noexcept : value_(c) {}
    constexpr operator Case() const noexcept { return value_; }

    // "v1.3", "v1.2".
    const std::string& rawValue() const;
    static std::optional<LocalVqeVariant> fromRawValue(std::string_view raw);
    static const std::array<LocalVqeVariant, 2>& allCases();

private:
    Case value_;
};

}  // namespace zuruduve

template <>
struct std::hash<zuruduve::LocalVqeVariant> {
    std::size_t operator()(zuruduve::LocalVqeVariant v) const noexcept { return std::hash<std::string>()(v.rawValue()); }
};
