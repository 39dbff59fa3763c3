/*
 * Maps three chunk lengths to and from their milliseconds, and to a repository and a folder name.
 * rawValue is the base: fromRawValue searches allCases by it and subdirectory builds its name from
 * it.
 */
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronChunkSize.hpp"

namespace zuruduve {

int NemotronChunkSize::rawValue() const noexcept {
    switch (value_) {
        case ms2240: return 2240;
        case ms1120: return 1120;
        // Leaves the switch for the final return, so that every path yields a value.
        case ms560: break;
    }
    return 560;
}

std::optional<NemotronChunkSize> NemotronChunkSize::fromRawValue(std::int64_t raw) noexcept {
    for (const NemotronChunkSize c : allCases())
        if (c.rawValue() == raw) return c;
    // There is no rounding to the nearest case: 1000 gives nothing.
    return std::nullopt;
}

const std::array<NemotronChunkSize, 3>& NemotronChunkSize::allCases() noexcept {
    static const std::array<NemotronChunkSize, 3> cases{ms2240, ms1120, ms560};
    return cases;
}

Repo NemotronChunkSize::repo() const noexcept {
    switch (value_) {
        case ms2240: return Repo::nemotronStreaming2240;
        case ms1120: return Repo::nemotronStreaming1120;
        case ms560: break;
    }
    return Repo::nemotronStreaming560;
}

std::string NemotronChunkSize::subdirectory() const { return "nemotron_coreml_" + std::to_string(rawValue()) + "ms"; }

}  // namespace zuruduve
