#pragma once
// A random (version 4) identity for speakers and segments.
#include <array>
#include <compare>
#include <cstdint>
#include <cstddef>
#include <functional>
#include <string>

namespace zuruduve {

struct Uuid {
    std::array<std::uint8_t, 16> bytes{};

    static Uuid random();
    // Upper-case "XXXXXXXX-XXXX-4XXX-YXXX-XXXXXXXXXXXX".
    std::string uuidString() const;

    auto operator<=>(const Uuid&) const = default;
    bool operator==(const Uuid&) const = default;
};

}  // namespace zuruduve

template <>
struct std::hash<zuruduve::Uuid> {
    std::size_t operator()(const zuruduve::Uuid& u) const noexcept;
};
