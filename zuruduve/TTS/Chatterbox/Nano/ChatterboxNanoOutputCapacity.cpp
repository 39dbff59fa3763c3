/*
 * Maps the two capacities to and from their text names and works out how many speech tokens a
 * prompt leaves room for.
 */
#include "zuruduve/TTS/Chatterbox/Nano/ChatterboxNanoOutputCapacity.hpp"

namespace zuruduve {

namespace {
// Indexed by the enum value, so the order must match Case.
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

// With 150 prompt tokens the standard capacity leaves 500 - 150 - 3 = 347. The subtraction is done
// in 64 bits so an extreme argument cannot overflow.
int ChatterboxNanoOutputCapacity::generationBudget(int promptTokens) const noexcept {
    const long long budget = static_cast<long long>(flowTokenBucket()) - promptTokens - 3;
    return budget < 0 ? 0 : static_cast<int>(budget);
}

}  // namespace zuruduve
