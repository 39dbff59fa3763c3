/*
 * Converts a precision to its text form and back; the two directions must keep the same exact,
 * case-sensitive spellings, and other text gives nullopt.
 */
#include "zuruduve/ASR/Paraformer/ParaformerPrecision.hpp"

namespace zuruduve::ParaformerPrecisions {

std::string rawValue(ParaformerPrecision precision) { return precision == ParaformerPrecision::int8 ? "int8" : "fp16"; }

std::optional<ParaformerPrecision> fromRawValue(std::string_view raw) {
    if (raw == "fp16") return ParaformerPrecision::fp16;
    if (raw == "int8") return ParaformerPrecision::int8;
    return std::nullopt;
}

}  // namespace zuruduve::ParaformerPrecisions
