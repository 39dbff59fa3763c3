#pragma once
// In-place clean-up of synthesised mono speech: a one-pole high-pass against
// rumble, a high-shelf cut against sibilance and a one-pole low-pass that
// softens the highest frequencies. All arithmetic is single precision.
#include <span>

namespace zuruduve {

struct AudioPostProcessor {
    // High-pass at 80 Hz; the 6 kHz shelf when deEssAmount (dB) is below 0;
    // the 10 kHz low-pass when smoothing is on.
    static void applyTtsPostProcessing(std::span<float> samples, float sampleRate, float deEssAmount, bool smoothing);
    static void removeRumble(std::span<float> samples, float sampleRate, float cutoffHz);
    // Second-order high shelf (shelf slope 1); a negative gain lowers the band
    // above the shelf frequency, a positive one raises it.
    static void deEss(std::span<float> samples, float sampleRate, float cutoffHz, float reductionDb);
    static void smoothHighFrequencies(std::span<float> samples, float sampleRate, float cutoffHz);
};

}  // namespace zuruduve
