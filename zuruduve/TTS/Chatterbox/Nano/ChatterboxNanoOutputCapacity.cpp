#include "zuruduve/TTS/Chatterbox/Nano/ChatterboxNanoOutputCapacity.hpp"

namespace zuruduve {

namespace {
const std::array<std::string, 2> kRaw{"standard", "extended"};
}

const std::string& ChatterboxNanoOutputCapacity::rawValue() const { return kRaw[value_]; }

std::optional<ChatterboxNanoOutputCapacity> ChatterboxNanoOutputCapacity::fromRawValue(std::string_view raw) {
    for (auto c : allCases())
        if (c.rawValue() == raw) return c;
    return std::nullopt;
}

const std::array<ChatterboxNanoOutputCapacity, 2>& ChatterboxNanoOutputCapacity::allCases() {
    static const std::array<ChatterboxNanoOutputCapacity, 2> all{standard, extended};
    return all;
}

}  // namespace zuruduve
