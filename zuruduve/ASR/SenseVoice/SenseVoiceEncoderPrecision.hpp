#pragma once
// Which of the three SenseVoice encoders is used.
#include <optional>
#include <string>
#include <string_view>

#include "platform/ml/MLModelConfiguration.hpp"

namespace zuruduve {

enum class SenseVoiceEncoderPrecision { fp16, int8, fp32 };

namespace SenseVoiceEncoderPrecisions {
// "fp16", "int8", "fp32".
std::string rawValue(SenseVoiceEncoderPrecision precision);
std::optional<SenseVoiceEncoderPrecision> fromRawValue(std::string_view raw);
// "SenseVoiceSmall", "SenseVoiceSmall_int8", "SenseVoiceSmall_fp32".
std::string encoderModelName(SenseVoiceEncoderPrecision precision);
ml::MLComputeUnits encoderComputeUnits(SenseVoiceEncoderPrecision precision);
}  // namespace SenseVoiceEncoderPrecisions

}  // namespace zuruduve
