#pragma once
// xoshiro256** seeded through SplitMix64, with the bounded-integer and
// uniform-float draws the flow decoder's noise is made from.
#include <array>
#include <cstdint>

namespace zuruduve {

struct SeededRNG {
    std::array<std::uint64_t, 4> state{};

    explicit SeededRNG(std::uint64_t seed);
    std::uint64_t next();
    // Lemire's nearly-divisionless draw in [0, bound) on 32-bit values; bound > 0.
    std::uint32_t nextBounded(std::uint32_t bound);
    // r / 2^24 with r in [0, 2^24], so 1.0 itself can occur.
    float nextUnitFloat();
};

}  // namespace zuruduve
