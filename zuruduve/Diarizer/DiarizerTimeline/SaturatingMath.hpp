#pragma once
// Frame arithmetic that clamps at the 64-bit range instead of overflowing:
// pads and minima are caller settings and may be extreme or negative.
#include <cstdint>
#include <limits>

namespace zuruduve::saturating {

inline std::int64_t add(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t r;
    if (!__builtin_add_overflow(a, b, &r)) return r;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

inline std::int64_t sub(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t r;
    if (!__builtin_sub_overflow(a, b, &r)) return r;
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

}  // namespace zuruduve::saturating
