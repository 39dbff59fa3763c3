/*
 * Maps a preset to a compute unit for each of the seven stages. The named configurations differ in
 * just two choices, one unit for the five main stages and one for noise and tail, and are built
 * through one helper. Only the default depends on the running system; the others are fixed.
 */
#include "zuruduve/TTS/RaveziVud/RaveziVudComputeUnits.hpp"

#include "platform/system/PlatformVersion.hpp"

namespace zuruduve {

using ml::MLComputeUnits;

namespace {

// The constructor's arguments share one type, so a swapped pair would still compile. The vocoder
// sits between noise and tail but takes the main unit.
RaveziVudComputeUnits split(MLComputeUnits main, MLComputeUnits noiseAndTail) {
    return RaveziVudComputeUnits(main, main, main, main, noiseAndTail, main, noiseAndTail);
}

}  // namespace

RaveziVudComputeUnits::RaveziVudComputeUnits(MLComputeUnits albert_, MLComputeUnits postAlbert_,
                                             MLComputeUnits alignment_, MLComputeUnits prosody_, MLComputeUnits noise_,
                                             MLComputeUnits vocoder_, MLComputeUnits tail_)
    : albert(albert_),
      postAlbert(postAlbert_),
      alignment(alignment_),
      prosody(prosody_),
      noise(noise_),
      vocoder(vocoder_),
      tail(tail_) {}

// Starts from the default configuration, so the members are set before the switch and a preset
// without a case of its own keeps the default. The system version is therefore queried for fixed
// presets as well.
RaveziVudComputeUnits::RaveziVudComputeUnits(TtsComputeUnitPreset preset) : RaveziVudComputeUnits(default_()) {
    switch (static_cast<TtsComputeUnitPreset::Case>(preset)) {
        case TtsComputeUnitPreset::Case::default_: break;
        case TtsComputeUnitPreset::Case::allAne: *this = allAne(); break;
        case TtsComputeUnitPreset::Case::cpuAndGpu: *this = cpuAndGpu(); break;
        case TtsComputeUnitPreset::Case::cpuOnly: *this = cpuOnly(); break;
        case TtsComputeUnitPreset::Case::aneTailGpu: *this = aneTailGpu(); break;
    }
}

RaveziVudComputeUnits RaveziVudComputeUnits::default_() {
    const int major = platform::system::PlatformVersion::current().majorVersion;
    // Major version 26 gives the same result as aneTailGpu(), 27 the same as aneTailCpu().
    return split(MLComputeUnits::cpuAndNeuralEngine, major < 27 ? MLComputeUnits::cpuAndGPU : MLComputeUnits::cpuOnly);
}

RaveziVudComputeUnits RaveziVudComputeUnits::allAne() {
    return split(MLComputeUnits::cpuAndNeuralEngine, MLComputeUnits::cpuAndNeuralEngine);
}
RaveziVudComputeUnits RaveziVudComputeUnits::cpuOnly() { return split(MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly); }
RaveziVudComputeUnits RaveziVudComputeUnits::cpuAndGpu() {
    return split(MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndGPU);
}
RaveziVudComputeUnits RaveziVudComputeUnits::aneTailGpu() {
    return split(MLComputeUnits::cpuAndNeuralEngine, MLComputeUnits::cpuAndGPU);
}
RaveziVudComputeUnits RaveziVudComputeUnits::aneTailCpu() {
    return split(MLComputeUnits::cpuAndNeuralEngine, MLComputeUnits::cpuOnly);
}

}  // namespace zuruduve
