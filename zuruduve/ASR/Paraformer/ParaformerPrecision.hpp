#pragma once
// Which encoder and decoder files of the Paraformer set are used.
#include <optional>
#include <string>
#include <string_view>

namespace zuruduve {

enum class ParaformerPrecision { fp16, int8 };

namespace ParaformerPrecisions {
std::string rawValue(ParaformerPrecision precision);  // "fp16", "int8"
std::optional<ParaformerPrecision> fromRawValue(std::string_view raw);
}  // namespace ParaformerPrecisions

}  // namespace zuruduve
