#pragma once
// The arithmetic of one LuxTTS pass: the frame estimate, the time-step
// schedule, the frame-to-token map and the anchored Euler update.
#include <cstdint>
#include <vector>

namespace zuruduve {

struct LuxTtsSolver {
    // P + ceil(P / Np * Nt / speed) in double; the ceiling before the sum, so a
    // caller can test it against the frame limit before any integer conversion.
    static double generatedFramesEstimate(int promptFrames, int promptTokenCount, int textTokenCount, double speed);
    static std::int64_t featuresLength(int promptFrames, int promptTokenCount, int textTokenCount, double speed);
    static std::vector<double> timeSteps(int numSteps, double tShift);
    // Token index of each of F frames; frames past N x (F / N) go to the pad slot N.
    static std::vector<int> tokensIndex(int tokensCount, int featuresLength);
    static std::vector<double> anchorEulerUpdate(const std::vector<double>& x, const std::vector<double>& v, double tCur,
                                                 double tNext, bool isLast);
    // The same rule in single precision, in place over n values.
    static void anchorEulerUpdate(float* x, const float* v, std::size_t n, float tCur, float tNext, bool isLast);
};

}  // namespace zuruduve
