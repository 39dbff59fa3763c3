/*
 * Maps each model version to its repository and its printable name, and lists the versions in enum
 * order.
 */
#include "zuruduve/ASR/Parakeet/SlidingWindow/TDT/AsrModelVersion.hpp"

namespace zuruduve {

Repo AsrModelVersion::repo() const noexcept {
    switch (value_) {
        case v2: return Repo::parakeetV2;
        case v3: return Repo::parakeetV3;
        case redux: return Repo::parakeetRedux;
        case ultra: return Repo::parakeetUltra;
        case rodode2: return Repo::rodode2;
        case tdtCtc110m: return Repo::parakeetTdtCtc110m;
        case tdtJa: return Repo::parakeetJa;
    }
    // Reached only by a value outside the enum, which is treated as v3.
    return Repo::parakeetV3;
}

// The enum value is the index, so the names must keep the enum's order: tdtJa is 6 and reads
// names[6].
const std::string& AsrModelVersion::caseName() const {
    static const std::array<std::string, caseCount> names{"v2", "v3", "redux", "ultra", "rodode2", "tdtCtc110m", "tdtJa"};
    return names[static_cast<std::size_t>(value_)];
}

const std::array<AsrModelVersion, AsrModelVersion::caseCount>& AsrModelVersion::allCases() {
    static const std::array<AsrModelVersion, caseCount> all{v2, v3, redux, ultra, rodode2, tdtCtc110m, tdtJa};
    return all;
}

}  // namespace zuruduve
