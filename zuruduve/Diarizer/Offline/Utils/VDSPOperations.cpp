#include "zuruduve/Diarizer/Offline/Utils/VDSPOperations.hpp"

#include <cmath>

#include "platform/accel/VectorOps.hpp"

namespace zuruduve::VDSPOperations {

void l2Normalize(const float* in, float* out, std::size_t count) {
    if (count == 0) return;
    float norm = std::sqrt(platform::accel::sumOfSquares(in, count));
    // The floor compares false for NaN, which then passes through.
    float divisor = norm <= 1e-12f ? 1e-12f : norm;
    float scale = 1.0f / divisor;
    for (std::size_t i = 0; i < count; ++i) out[i] = in[i] * scale;
}

std::vector<float> l2Normalize(std::span<const float> vector) {
    std::vector<float> out(vector.size());
    l2Normalize(vector.data(), out.data(), vector.size());
    return out;
}

}  // namespace zuruduve::VDSPOperations
