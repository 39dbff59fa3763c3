#pragma once
// Seeded standard-normal noise: SplitMix64 draws through Box-Muller (cosine
// branch only, two draws per value). A copy advances on its own.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zuruduve {

struct StyleTTS2NoiseSource {
    static constexpr std::uint64_t zeroSeedReplacement = 0xDEADBEEFCAFEBABEull;

    explicit StyleTTS2NoiseSource(std::uint64_t seed) : state(seed == 0 ? zeroSeedReplacement : seed) {}

    float nextGaussian();
    std::vector<float> nextGaussianArray(std::size_t count);

    std::uint64_t state;

private:
    double nextUniform();
};

}  // namespace zuruduve
