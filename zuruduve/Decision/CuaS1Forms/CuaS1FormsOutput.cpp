/*
 * Checks the model's raw outputs, keeps the part that belongs to real options and picks the most
 * probable one. The choice rests on probabilities recomputed from the logits; the model's own are
 * checked and kept for the caller but do not decide it. Input of the wrong size or range throws,
 * so no half-filled object results.
 */
#include "zuruduve/Decision/CuaS1Forms/CuaS1FormsOutput.hpp"

#include <algorithm>
#include <cmath>

#include "zuruduve/Decision/CuaS1Forms/CuaS1FormsError.hpp"
#include "zuruduve/Decision/CuaS1Forms/CuaS1FormsManager.hpp"

namespace zuruduve {

CuaS1FormsOutput::CuaS1FormsOutput(const std::vector<float>& allLogits, const std::vector<float>& allProbabilities,
                                   int optionCount) {
    constexpr std::size_t slots = CuaS1FormsManager::maximumOptions;
    if (optionCount < 2 || optionCount > static_cast<int>(slots) || allLogits.size() != slots ||
        allProbabilities.size() != slots)
        throw CuaS1FormsError::invalidOutput("Unexpected output size");
    const auto finite = [](float v) { return std::isfinite(v); };
    // Tested over all slots, padding included, and before the range test, so that a NaN is
    // reported as nonfinite.
    if (!std::all_of(allLogits.begin(), allLogits.end(), finite) ||
        !std::all_of(allProbabilities.begin(), allProbabilities.end(), finite))
        throw CuaS1FormsError::invalidOutput("Model outputs contain a nonfinite value");
    if (!std::all_of(allProbabilities.begin(), allProbabilities.end(), [](float p) { return p >= 0.0f && p <= 1.0f; }))
        throw CuaS1FormsError::invalidOutput("Probabilities must be between zero and one");
    const auto n = static_cast<std::size_t>(optionCount);
    // With 3 options, slots 3 to 31 must be exactly zero; anything else suggests that the mask had
    // no effect.
    if (!std::all_of(allProbabilities.begin() + static_cast<std::ptrdiff_t>(n), allProbabilities.end(),
                     [](float p) { return p == 0.0f; }))
        throw CuaS1FormsError::invalidOutput("Padded options received probability mass");

    logits.assign(allLogits.begin(), allLogits.begin() + static_cast<std::ptrdiff_t>(n));
    rawProbabilities.assign(allProbabilities.begin(), allProbabilities.begin() + static_cast<std::ptrdiff_t>(n));
    if (logits.empty()) throw CuaS1FormsError::invalidOutput("No live logits");
    // Subtracting the largest logit keeps every exponent at or below zero, so exp cannot overflow
    // and the sum is at least 1. Logits 1000 and 999 give 1 and 0.368, hence about 0.731 and
    // 0.269.
    const double m = *std::max_element(logits.begin(), logits.end());
    std::vector<double> e(n);
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += e[i] = std::exp(static_cast<double>(logits[i]) - m);
    probabilities.resize(n);
    for (std::size_t i = 0; i < n; ++i) probabilities[i] = static_cast<float>(e[i] / sum);
    // Starts from index 0 and needs a strictly greater value to move, so a tie goes to the
    // earliest option.
    for (std::size_t i = 1; i < n; ++i)
        if (probabilities[i] > probabilities[static_cast<std::size_t>(selectedIndex)]) selectedIndex = static_cast<int>(i);
}

}  // namespace zuruduve
