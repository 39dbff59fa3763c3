/*
 * Gives each stage its raw name and its bundle name from one static table indexed by the enum
 * value, and finds a stage again by scanning that table for the raw name.
 */
#include "zuruduve/TTS/RaveziVud/RaveziVudStage.hpp"

#include "zuruduve/ModelNames.hpp"

namespace zuruduve {

namespace {

// The rows must follow the order of RaveziVudStage::Case, since the lookups index by enum value
// without comparing names.
struct Row {
    std::string rawValue;
    std::string bundleName;
};

const std::array<Row, RaveziVudStage::caseCount>& rows() {
    namespace names = ModelNames::RaveziVud;
    static const std::array<Row, RaveziVudStage::caseCount> table{{
        {"albert", names::albert},
        {"postAlbert", names::postAlbert},
        {"alignment", names::alignment},
        {"prosody", names::prosody},
        {"noise", names::noise},
        {"vocoder", names::vocoder},
        {"tail", names::tail},
    }};
    return table;
}

}  // namespace

const std::string& RaveziVudStage::rawValue() const { return rows()[value_].rawValue; }
const std::string& RaveziVudStage::bundleName() const { return rows()[value_].bundleName; }

std::optional<RaveziVudStage> RaveziVudStage::fromRawValue(std::string_view raw) {
    // The row index is cast straight back to a case: "noise" matches at index 4, which is the
    // value of Case::noise.
    for (std::size_t i = 0; i < caseCount; ++i)
        if (rows()[i].rawValue == raw) return RaveziVudStage(static_cast<Case>(i));
    return std::nullopt;
}

const std::array<RaveziVudStage, RaveziVudStage::caseCount>& RaveziVudStage::allCases() {
    static const std::array<RaveziVudStage, caseCount> all{albert, postAlbert, alignment, prosody, noise, vocoder, tail};
    return all;
}

}  // namespace zuruduve
