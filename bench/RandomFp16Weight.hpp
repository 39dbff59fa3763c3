#pragma once
// A random fp16 weight constant for benchmark models, scaled by 1/sqrt(fan-in);
// each call takes the next seed (and constant name) from the caller's counter.
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/ModelWriter.hpp"
#include "tests/support/RandomValues.hpp"

namespace benchsupport {

inline testsupport::MilValue randomFp16Weight(testsupport::ModelWriter& w, unsigned& seedCounter,
                                              const std::vector<std::int64_t>& shape, std::int64_t fanIn) {
    std::int64_t n = 1;
    for (auto d : shape) n *= d;
    const unsigned seed = seedCounter++;
    return w.constant("w" + std::to_string(seed), "fp16", shape,
                      testsupport::randomValues(static_cast<std::size_t>(n), seed,
                                                1.0f / std::sqrt(static_cast<float>(fanIn))));
}

}  // namespace benchsupport
