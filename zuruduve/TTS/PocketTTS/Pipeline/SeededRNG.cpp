/*
 * Turns one 64-bit seed into a repeatable number stream: the constructor fills four state words,
 * next() advances them, and the bounded and float draws consume next(). Equal seeds give equal
 * results only when the same calls follow in the same order.
 */
#include "zuruduve/TTS/PocketTTS/Pipeline/SeededRNG.hpp"

namespace zuruduve {

namespace {

// k must lie in 1..63: 0 would shift right by 64, which is undefined.
constexpr std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

SeededRNG::SeededRNG(std::uint64_t seed) {
    for (std::uint64_t j = 1; j <= 4; ++j) {
        std::uint64_t z = seed + j * 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        state[j - 1] = z ^ (z >> 31);
    }
}

std::uint64_t SeededRNG::next() {
    auto& s = state;
    const std::uint64_t result = rotl(s[1] * 5, 7) * 9;
    // Saved before the xors below change s[1]; their order matters, since later lines use words
    // already updated.
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = rotl(s[3], 45);
    return result;
}

std::uint32_t SeededRNG::nextBounded(std::uint32_t bound) {
    std::uint64_t m = static_cast<std::uint64_t>(static_cast<std::uint32_t>(next())) * bound;
    if (static_cast<std::uint32_t>(m) < bound) {
        // This is 2^32 mod bound. For bound 10 it is 4294967286 % 10 = 6, so products with a low
        // word below 6 are redrawn, which keeps the results equally likely.
        const std::uint32_t t = static_cast<std::uint32_t>(0u - bound) % bound;
        while (static_cast<std::uint32_t>(m) < t)
            m = static_cast<std::uint64_t>(static_cast<std::uint32_t>(next())) * bound;
    }
    return static_cast<std::uint32_t>(m >> 32);
}

float SeededRNG::nextUnitFloat() {
    constexpr std::uint32_t steps = 1u << 24;
    return static_cast<float>(nextBounded(steps + 1)) * (1.0f / static_cast<float>(steps));
}

}  // namespace zuruduve
