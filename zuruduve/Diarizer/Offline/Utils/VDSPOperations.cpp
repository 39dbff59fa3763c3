/*
 * Provides normalisation and log-domain summing for float vectors; the span form of l2Normalize
 * allocates its result and delegates to the pointer form.
 */
#include "zuruduve/Diarizer/Offline/Utils/VDSPOperations.hpp"

#include <cmath>
#include <limits>

#include "platform/accel/VectorOps.hpp"

namespace zuruduve::VDSPOperations {

void l2Normalize(const float* in, float* out, std::size_t count) {
    if (count == 0) return;
    float norm = std::sqrt(platform::accel::sumOfSquares(in, count));
    // The floor compares false for NaN, which then passes through.
    float divisor = norm <= 1e-12f ? 1e-12f : norm;
    // One division up front leaves only a multiplication per element.
    float scale = 1.0f / divisor;
    for (std::size_t i = 0; i < count; ++i) out[i] = in[i] * scale;
}

std::vector<float> l2Normalize(std::span<const float> vector) {
    std::vector<float> out(vector.size());
    l2Normalize(vector.data(), out.data(), vector.size());
    return out;
}

float logSumExp(std::span<const float> vector) {
    if (vector.empty()) return -std::numeric_limits<float>::infinity();
    float m = vector[0];
    for (std::size_t i = 1; i < vector.size(); ++i)
        if (vector[i] > m) m = vector[i];
    float sum = 0;
    // With the maximum subtracted, finite exponents are at most 0 and exp cannot overflow: two
    // values of 1000 give 1000 + ln 2.
    for (float v : vector) sum += std::exp(v - m);
    return m + std::log(sum);
}

}  // namespace zuruduve::VDSPOperations
