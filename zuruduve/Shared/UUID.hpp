#pragma once
// A 128-bit universally unique identifier; generated ones are random
// (version 4) and read as text in the standard upper-case form.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zuruduve {

class UUID {
public:
    // The nil identifier (all zero bits).
    UUID() = default;
    explicit UUID(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

    // A fresh random identifier.
    static UUID random();
    // "8-4-4-4-12" hexadecimal digits in either case; anything else gives none.
    static std::optional<UUID> fromString(std::string_view text);

    // Upper-case "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX".
    std::string uuidString() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    friend bool operator==(const UUID&, const UUID&) = default;
    friend auto operator<=>(const UUID&, const UUID&) = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

struct UUIDHash {
    std::size_t operator()(const UUID& id) const noexcept;
};

}  // namespace zuruduve
