#pragma once
// Continuous integrate-and-fire: encoder rows weighted by their CIF weights
// summed into one acoustic embedding per token.
#include <vector>

namespace zuruduve {

struct CifResult {
    std::vector<std::vector<float>> embeds;
    std::vector<int> fireFrames;  // the row at which each embedding fired (T for the tail)
};

namespace ParaformerCif {
// `alphas` holds at least one weight per row.
CifResult integrateAndFireWithFireFrames(const std::vector<std::vector<float>>& encRows,
                                         const std::vector<float>& alphas);
}  // namespace ParaformerCif

}  // namespace zuruduve
