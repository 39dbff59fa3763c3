#pragma once
// One LuxTTS synthesis: 48 kHz samples with frame counts and re-draw counters.
#include <vector>

namespace zuruduve {

struct LuxTtsSynthesisResult {
    std::vector<float> samples;
    int sampleRate = 48000;
    int promptFrames = 0;
    int generatedFrames = 0;
    int featuresLength = 0;
    int redraws = 0;
    int residualPauses = 0;
};

}  // namespace zuruduve
