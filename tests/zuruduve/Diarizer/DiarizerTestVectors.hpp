#pragma once
// Embeddings for the speaker-database tests.
#include <cmath>
#include <cstddef>
#include <vector>

namespace diarizertest {

// The unit vector along axis k.
inline std::vector<float> axis(std::size_t k, std::size_t width = 256) {
    std::vector<float> v(width, 0.0f);
    v[k] = 1.0f;
    return v;
}

// A unit vector at cosine distance `distance` from axis(k): it turns from
// axis k towards axis k + 1.
inline std::vector<float> atDistance(std::size_t k, float distance, std::size_t width = 256) {
    std::vector<float> v(width, 0.0f);
    float c = 1.0f - distance;
    v[k] = c;
    v[k + 1] = std::sqrt(1.0f - c * c);
    return v;
}

}  // namespace diarizertest
