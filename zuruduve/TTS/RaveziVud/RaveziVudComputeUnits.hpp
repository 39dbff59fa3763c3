#pragma once
// Which compute units each of the seven Kokoro stage models is loaded with.
#include "platform/ml/MLComputeUnits.hpp"
#include "zuruduve/TTS/Shared/TtsComputeUnitPreset.hpp"

namespace zuruduve {

struct RaveziVudComputeUnits {
    ml::MLComputeUnits albert;
    ml::MLComputeUnits postAlbert;
    ml::MLComputeUnits alignment;
    ml::MLComputeUnits prosody;
    ml::MLComputeUnits noise;
    ml::MLComputeUnits vocoder;
    ml::MLComputeUnits tail;

    RaveziVudComputeUnits(ml::MLComputeUnits albert, ml::MLComputeUnits postAlbert, ml::MLComputeUnits alignment,
                          ml::MLComputeUnits prosody, ml::MLComputeUnits noise, ml::MLComputeUnits vocoder,
                          ml::MLComputeUnits tail);
    // `default_` asks the operating system's version at this call.
    explicit RaveziVudComputeUnits(TtsComputeUnitPreset preset);

    // Neural Engine for the main stages; noise and tail on the GPU below
    // major version 27, on the CPU from 27 on. Evaluated at every call.
    static RaveziVudComputeUnits default_();
    static RaveziVudComputeUnits allAne();
    static RaveziVudComputeUnits cpuOnly();
    static RaveziVudComputeUnits cpuAndGpu();
    static RaveziVudComputeUnits aneTailGpu();
    static RaveziVudComputeUnits aneTailCpu();

    bool operator==(const RaveziVudComputeUnits&) const = default;
};

}  // namespace zuruduve
