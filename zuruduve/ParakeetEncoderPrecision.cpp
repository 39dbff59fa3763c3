/*
 * Maps each encoder precision to its text form and its model file through two constant tables, and
 * turns text back into a precision by searching those same forms.
 */
#include "zuruduve/ParakeetEncoderPrecision.hpp"

namespace zuruduve {

namespace {
// Both tables are indexed by the enum value, so their entries must stay in enumerator order.
const std::array<std::string, 3> kRaw{"int8", "int8-v2", "int4"};
const std::array<std::string, 3> kEncoder{"Encoder.mlmodelc", "Encoder_v2.mlmodelc", "EncoderInt4.mlmodelc"};
}  // namespace

const std::string& ParakeetEncoderPrecision::rawValue() const { return kRaw[value_]; }
const std::string& ParakeetEncoderPrecision::encoderFileName() const { return kEncoder[value_]; }

// The match is exact and case-sensitive; unknown text gives an empty optional.
std::optional<ParakeetEncoderPrecision> ParakeetEncoderPrecision::fromRawValue(std::string_view raw) {
    for (auto p : allCases())
        if (p.rawValue() == raw) return p;
    return std::nullopt;
}

const std::array<ParakeetEncoderPrecision, 3>& ParakeetEncoderPrecision::allCases() {
    static const std::array<ParakeetEncoderPrecision, 3> all{int8, int8V2, int4};
    return all;
}

}  // namespace zuruduve
