/*
 * Maps each variant to its raw string and back; looking up unknown text gives nullopt.
 */
#include "zuruduve/Enhancement/LocalVQE/LocalVqeVariant.hpp"

namespace zuruduve {

namespace {
// Indexed by the Case value, so the order must match the enum.
const std::array<std::string, 2> kRaw{"v1.3", "v1.2"};
}

const std::string& LocalVqeVariant::rawValue() const { return kRaw[value_]; }

std::optional<LocalVqeVariant> LocalVqeVariant::fromRawValue(std::string_view raw) {
    for (auto v : allCases())
        if (v.rawValue() == raw) return v;
    return std::nullopt;
}

const std::array<LocalVqeVariant, 2>& LocalVqeVariant::allCases() {
    static const std::array<LocalVqeVariant, 2> all{v13, v12};
    return all;
}

}  // namespace zuruduve
