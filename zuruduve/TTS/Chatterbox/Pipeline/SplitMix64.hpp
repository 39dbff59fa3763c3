#pragma once
// The seeded generator behind every random value of a speech-token
// synthesis (the published SplitMix64; arithmetic wraps modulo 2^64).
#include <cstdint>

namespace zuruduve {

struct SplitMix64 {
    std::uint64_t state = 0;

    explicit SplitMix64(std::uint64_t seed = 0) noexcept : state(seed) {}

    std::uint64_t next() noexcept {
        state += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // [0, 1) from the top 53 bits.
    double nextUniform() noexcept { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
    // The uniform rounded to single precision (can be exactly 1.0).
    float nextUniformFloat() noexcept { return static_cast<float>(nextUniform()); }
    // Box-Muller over two uniforms, cosine branch.
    double nextGaussian() noexcept;
};

}  // namespace zuruduve
