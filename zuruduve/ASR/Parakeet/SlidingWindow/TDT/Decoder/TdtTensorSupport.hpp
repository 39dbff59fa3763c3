#pragma once
// Small helpers of the joint-call plumbing: shape texts for messages and the
// strided float copy.
#include <cstdint>
#include <string>
#include <vector>

namespace zuruduve::tdttensor {

// "[1, 1024, 188]".
std::string shapeList(const std::vector<std::int64_t>& shape);
// "1x640x2".
std::string shapeJoined(const std::vector<std::int64_t>& shape);

// n floats, BLAS scopy semantics: a negative stride walks its buffer from
// the far end, so either side touches [p, p + (n - 1) * |stride|] only.
void stridedCopy(std::int64_t n, const float* source, std::int64_t sourceStride, float* destination,
                 std::int64_t destinationStride) noexcept;

}  // namespace zuruduve::tdttensor
