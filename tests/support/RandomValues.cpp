/*
 * Fills a vector from a freshly seeded generator, so no call depends on what was drawn before it.
 */
#include "tests/support/RandomValues.hpp"

#include <random>

namespace testsupport {

std::vector<float> randomValues(std::size_t count, unsigned seed, float scale) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> d(-scale, scale);
    std::vector<float> v(count);
    for (auto& x : v) x = d(rng);
    return v;
}

}  // namespace testsupport
