/*
 * Sums encoder rows, each scaled by its weight, into a running frame and emits that frame as a
 * token embedding whenever the accumulated weight reaches 1. What is left of the firing row's
 * weight opens the next frame.
 */
#include "zuruduve/ASR/Paraformer/ParaformerCif.hpp"

#include "zuruduve/ASR/Paraformer/ParaformerConfig.hpp"

namespace zuruduve::ParaformerCif {

CifResult integrateAndFireWithFireFrames(const std::vector<std::vector<float>>& encRows,
                                         const std::vector<float>& alphas) {
    CifResult result;
    const std::size_t dim = encRows.empty() ? static_cast<std::size_t>(ParaformerConfig::encoderDim) : encRows[0].size();
    const std::size_t rows = std::min(encRows.size(), alphas.size());
    float accumulated = 0.0f;
    std::vector<float> frame(dim, 0.0f);
    for (std::size_t i = 0; i < rows; ++i) {
        const float a = alphas[i];
        const auto& row = encRows[i];
        const std::size_t width = std::min(dim, row.size());
        accumulated += a;
        if (accumulated < ParaformerConfig::cifThreshold) {
            for (std::size_t k = 0; k < width; ++k) frame[k] += a * row[k];
            continue;
        }
        // Splits the firing row between two tokens. Weights 0.6 and 0.7 reach 1.3, so rest is 0.3
        // and used 0.4: the embedding is 0.6 of row 0 plus 0.4 of row 1, and 0.3 of row 1 is
        // carried on.
        const float rest = accumulated - ParaformerConfig::cifThreshold;
        const float used = a - rest;
        for (std::size_t k = 0; k < width; ++k) frame[k] += used * row[k];
        result.embeds.push_back(frame);
        result.fireFrames.push_back(static_cast<int>(i));
        const float carried = a - used;
        std::fill(frame.begin(), frame.end(), 0.0f);
        for (std::size_t k = 0; k < width; ++k) frame[k] = carried * row[k];
        accumulated = rest;
    }
    // A leftover of 0.6 becomes 1.05 and fires; 0.5 becomes 0.95 and is dropped.
    accumulated += ParaformerConfig::cifTailThreshold;
    if (accumulated >= ParaformerConfig::cifThreshold) {
        result.embeds.push_back(frame);
        result.fireFrames.push_back(static_cast<int>(rows));
    }
    return result;
}

}  // namespace zuruduve::ParaformerCif
