/*
 * Maps each chunk length to its text and back, the reverse lookup scanning the cases so that both
 * directions use one table.
 */
#include "zuruduve/Enhancement/LocalVQE/LocalVqeChunk.hpp"

namespace zuruduve {

namespace {
// Indexed by the enum value, so the order must match Case.
const std::array<std::string, 2> kRaw{"16ms", "256ms"};
}

const std::string& LocalVqeChunk::rawValue() const { return kRaw[value_]; }

std::optional<LocalVqeChunk> LocalVqeChunk::fromRawValue(std::string_view raw) {
    for (auto v : allCases())
        if (v.rawValue() == raw) return v;
    return std::nullopt;
}

const std::array<LocalVqeChunk, 2>& LocalVqeChunk::allCases() {
    static const std::array<LocalVqeChunk, 2> all{realtime16ms, batch256ms};
    return all;
}

}  // namespace zuruduve
