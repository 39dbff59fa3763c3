/*
 * Maps each placement to its text form and back; parsing compares exact text against that same
 * table, case by case.
 */
#include "zuruduve/TTS/PocketTTS/PocketTtsModelPlacement.hpp"

namespace zuruduve {

namespace {
// Indexed by the enum value, so the order must follow Case: aneState is 2 and gives "ane-state".
const std::array<std::string, 3> kRaw{"gpu", "ane", "ane-state"};
}

const std::string& PocketTtsModelPlacement::rawValue() const { return kRaw[value_]; }

std::optional<PocketTtsModelPlacement> PocketTtsModelPlacement::fromRawValue(std::string_view raw) {
    for (auto v : allCases())
        if (v.rawValue() == raw) return v;
    return std::nullopt;
}

const std::array<PocketTtsModelPlacement, 3>& PocketTtsModelPlacement::allCases() {
    static const std::array<PocketTtsModelPlacement, 3> all{gpu, ane, aneState};
    return all;
}

}  // namespace zuruduve
