#pragma once
// Reproducible test data: the same seed gives the same values on every run.
#include <cstddef>
#include <vector>

namespace testsupport {

// `count` values drawn uniformly from [-scale, scale] by a Mersenne
// twister seeded with `seed`.
std::vector<float> randomValues(std::size_t count, unsigned seed, float scale = 1.0f);

}  // namespace testsupport
