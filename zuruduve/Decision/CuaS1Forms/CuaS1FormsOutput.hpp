#pragma once
// The classifier's two outputs checked, and the probabilities recomputed
// from the real options' logits (softmax in double precision).
#include <vector>

namespace zuruduve {

struct CuaS1FormsOutput {
    int selectedIndex = 0;
    std::vector<float> logits;            // of the real options
    std::vector<float> probabilities;     // softmax of those logits
    std::vector<float> rawProbabilities;  // the model's, of the real options

    // Both arrays hold all 32 slots. Throws CuaS1FormsError::invalidOutput.
    CuaS1FormsOutput(const std::vector<float>& logits, const std::vector<float>& rawProbabilities, int optionCount);
};

}  // namespace zuruduve
