#pragma once
#include "platform/ml/MLComputeUnits.hpp"

namespace zuruduve {

// Settings of one voice-activity detector.
struct VadConfig {
    float defaultThreshold = 0.85f;  // speech-on probability
    bool debugMode = false;          // stored only
    ml::MLComputeUnits computeUnits = ml::MLComputeUnits::cpuAndNeuralEngine;

    static VadConfig defaultConfig() { return VadConfig{}; }
};

}  // namespace zuruduve
