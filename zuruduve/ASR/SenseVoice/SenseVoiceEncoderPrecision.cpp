/*
 * Maps an encoder precision to its text form, its model name and the compute units it runs on. The
 * text form and the model name are separate mappings, so a new precision has to be added to each.
 */
#include "zuruduve/ASR/SenseVoice/SenseVoiceEncoderPrecision.hpp"

#include "zuruduve/ModelNames.hpp"

namespace zuruduve::SenseVoiceEncoderPrecisions {

std::string rawValue(SenseVoiceEncoderPrecision precision) {
    switch (precision) {
        case SenseVoiceEncoderPrecision::int8: return "int8";
        case SenseVoiceEncoderPrecision::fp32: return "fp32";
        // Leaves the switch for the return below, which also gives a value outside the enumerators
        // a result.
        case SenseVoiceEncoderPrecision::fp16: break;
    }
    return "fp16";
}

// Matching is exact and case-sensitive; other text gives nullopt, not a default.
std::optional<SenseVoiceEncoderPrecision> fromRawValue(std::string_view raw) {
    if (raw == "fp16") return SenseVoiceEncoderPrecision::fp16;
    if (raw == "int8") return SenseVoiceEncoderPrecision::int8;
    if (raw == "fp32") return SenseVoiceEncoderPrecision::fp32;
    return std::nullopt;
}

std::string encoderModelName(SenseVoiceEncoderPrecision precision) {
    switch (precision) {
        case SenseVoiceEncoderPrecision::int8: return ModelNames::SenseVoice::encoderInt8;
        case SenseVoiceEncoderPrecision::fp32: return ModelNames::SenseVoice::encoderFp32;
        case SenseVoiceEncoderPrecision::fp16: break;
    }
    return ModelNames::SenseVoice::encoder;
}

ml::MLComputeUnits encoderComputeUnits(SenseVoiceEncoderPrecision precision) {
    // Only fp32 may also use the GPU; fp16 and int8 are kept to the CPU and neural engine.
    return precision == SenseVoiceEncoderPrecision::fp32 ? ml::MLComputeUnits::all
                                                         : ml::MLComputeUnits::cpuAndNeuralEngine;
}

}  // namespace zuruduve::SenseVoiceEncoderPrecisions
