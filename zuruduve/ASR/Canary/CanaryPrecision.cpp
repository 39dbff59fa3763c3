/*
 * Converts precisions to their names and back, using the enumerator as a table index and a scan of
 * all cases for the reverse.
 */
#include "zuruduve/ASR/Canary/CanaryPrecision.hpp"

namespace zuruduve {

namespace {
// Order must match the Case enumerators.
const std::array<std::string, 3> kRaw{"int4", "fp16", "int8"};
}

const std::string& CanaryPrecision::rawValue() const { return kRaw[value_]; }

std::optional<CanaryPrecision> CanaryPrecision::fromRawValue(std::string_view raw) {
    for (auto p : allCases())
        if (p.rawValue() == raw) return p;
    return std::nullopt;
}

const std::array<CanaryPrecision, 3>& CanaryPrecision::allCases() {
    static const std::array<CanaryPrecision, 3> all{int4, fp16, int8};
    return all;
}

}  // namespace zuruduve
