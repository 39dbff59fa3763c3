#pragma once
// Vector helpers of the diarizers over single-precision vectors.
#include <cstddef>
#include <span>
#include <vector>

namespace zuruduve::VDSPOperations {

// The vector times 1 / max(norm, 1e-12), norm accumulated in single
// precision; an empty vector comes back empty, a zero vector as zeros and a
// NaN norm makes every element NaN.
std::vector<float> l2Normalize(std::span<const float> vector);
// The same into `out`, which may be `in` itself.
void l2Normalize(const float* in, float* out, std::size_t count);

// m + ln(sum of exp(x - m)) with m the running maximum (a NaN first element
// stays the maximum, later NaNs are skipped); -inf for an empty vector, NaN
// for a vector of only -inf.
float logSumExp(std::span<const float> vector);

}  // namespace zuruduve::VDSPOperations
