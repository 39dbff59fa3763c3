/*
 * Maps each encoder precision to its text and back through one small table.
 */
#include "zuruduve/ASR/Parakeet/Unified/UnifiedEncoderPrecision.hpp"

namespace zuruduve {

namespace {
// Indexed by the enum value, so the order must follow Case.
const std::array<std::string, 2> kRaw{"int8", "fp16"};
}

const std::string& UnifiedEncoderPrecision::rawValue() const { return kRaw[value_]; }

std::optional<UnifiedEncoderPrecision> UnifiedEncoderPrecision::fromRawValue(std::string_view raw) {
    for (auto v : allCases())
        if (v.rawValue() == raw) return v;
    return std::nullopt;
}

const std::array<UnifiedEncoderPrecision, 2>& UnifiedEncoderPrecision::allCases() {
    static const std::array<UnifiedEncoderPrecision, 2> all{int8, fp16};
    return all;
}

}  // namespace zuruduve
