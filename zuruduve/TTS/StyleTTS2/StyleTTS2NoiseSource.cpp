/*
 * Produces repeatable noise by advancing one 64-bit state, so the order of calls determines each
 * value.
 */
#include "zuruduve/TTS/StyleTTS2/StyleTTS2NoiseSource.hpp"

#include <cmath>
#include <limits>
#include <numbers>

namespace zuruduve {

double StyleTTS2NoiseSource::nextUniform() {
    state += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // Keeps the top 53 bits, which a double holds exactly, giving a value in [0, 1).
    const double u = static_cast<double>(z >> 11) * 0x1.0p-53;
    // Zero is replaced because nextGaussian() takes the logarithm.
    return u == 0.0 ? std::numeric_limits<double>::min() : u;
}

float StyleTTS2NoiseSource::nextGaussian() {
    // Separate statements fix the draw order, which the sequence depends on.
    const double u1 = nextUniform();
    const double u2 = nextUniform();
    return static_cast<float>(std::sqrt(-2.0 * std::log(u1)) * std::cos(2.0 * std::numbers::pi * u2));
}

std::vector<float> StyleTTS2NoiseSource::nextGaussianArray(std::size_t count) {
    std::vector<float> out(count);
    for (float& v : out) v = nextGaussian();
    return out;
}

}  // namespace zuruduve
