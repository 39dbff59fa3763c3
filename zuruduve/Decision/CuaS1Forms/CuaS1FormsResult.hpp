#pragma once
// The outcome of scoring options against a context.
#include <string>
#include <vector>

namespace zuruduve {

struct CuaS1FormsResult {
    int selectedIndex = 0;
    // The chosen option as the caller gave it (not cut).
    std::string selectedOption;
    // Softmax over the real options' logits, one per option.
    std::vector<float> probabilities;
    // The model's own probabilities of the real options, not renormalised.
    std::vector<float> rawProbabilities;
    std::vector<float> logits;
    bool contextWasTruncated = false;
    std::vector<int> truncatedOptionIndices;

    bool operator==(const CuaS1FormsResult&) const = default;
};

}  // namespace zuruduve
