/*
 * Pure functions with no shared state, used in the order of a pass: estimate the frame count, map
 * frames to tokens, lay out the time steps, then advance the state once per step.
 */
#include "zuruduve/TTS/LuxTts/LuxTtsSolver.hpp"

#include <cmath>

#include "zuruduve/TTS/LuxTts/LuxTtsError.hpp"

namespace zuruduve {

// 200 prompt frames over 40 tokens make 5 frames a token, so 60 text tokens give 300 at speed 1
// and 200 at speed 1.5. Zero prompt tokens give infinity or NaN, not a trap.
double LuxTtsSolver::generatedFramesEstimate(int promptFrames, int promptTokenCount, int textTokenCount,
                                             double speed) {
    return std::ceil(static_cast<double>(promptFrames) / static_cast<double>(promptTokenCount) *
                     static_cast<double>(textTokenCount) / speed);
}

std::int64_t LuxTtsSolver::featuresLength(int promptFrames, int promptTokenCount, int textTokenCount, double speed) {
    const double g = generatedFramesEstimate(promptFrames, promptTokenCount, textTokenCount, speed);
    // Out-of-range estimates saturate instead of overflowing.
    if (!(g < 9.0e18)) return INT64_MAX;
    // Cannot overflow: 9.0e18 plus any int stays below INT64_MAX, and NaN has failed the test
    // above.
    return promptFrames + static_cast<std::int64_t>(g);
}

std::vector<double> LuxTtsSolver::timeSteps(int numSteps, double tShift) {
    std::vector<double> t;
    if (numSteps < 1) return {0.0};
    t.reserve(static_cast<std::size_t>(numSteps) + 1);
    for (int j = 0; j <= numSteps; ++j) {
        const double u = static_cast<double>(j) / numSteps;
        t.push_back(tShift * u / ((tShift - 1) * u + 1));
    }
    return t;
}

// 3 tokens over 10 frames get 3 frames each, and frame 9 goes to slot 3. Fewer frames than tokens
// throws.
std::vector<int> LuxTtsSolver::tokensIndex(int tokensCount, int featuresLength) {
    const int a = tokensCount > 0 ? featuresLength / tokensCount : 0;
    if (a < 1) throw LuxTtsError::degenerateDuration(featuresLength, tokensCount);
    std::vector<int> map(static_cast<std::size_t>(featuresLength));
    for (int k = 0; k < featuresLength; ++k) map[static_cast<std::size_t>(k)] = k < tokensCount * a ? k / a : tokensCount;
    return map;
}

// Projects the state to both ends of the path, x0 at time 0 and x1 at time 1, and blends them at
// tNext. For x = 1, v = 2, from 0.25 to 0.5: x0 = 0.5, x1 = 2.5, result 1.5. The last step returns
// x1 itself, whatever tNext is.
std::vector<double> LuxTtsSolver::anchorEulerUpdate(const std::vector<double>& x, const std::vector<double>& v,
                                                    double tCur, double tNext, bool isLast) {
    const std::size_t n = std::min(x.size(), v.size());
    std::vector<double> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double x1 = x[i] + (1 - tCur) * v[i];
        out[i] = isLast ? x1 : (1 - tNext) * (x[i] - tCur * v[i]) + tNext * x1;
    }
    return out;
}

void LuxTtsSolver::anchorEulerUpdate(float* x, const float* v, std::size_t n, float tCur, float tNext, bool isLast) {
    const float toData = 1 - tCur;
    if (isLast) {
        for (std::size_t i = 0; i < n; ++i) x[i] += toData * v[i];
        return;
    }
    const float keep = 1 - tNext;
    // Both ends are computed before x[i] is overwritten, which is what allows the in-place update.
    for (std::size_t i = 0; i < n; ++i) {
        const float x1 = x[i] + toData * v[i];
        const float x0 = x[i] - tCur * v[i];
        x[i] = keep * x0 + tNext * x1;
    }
}

}  // namespace zuruduve
