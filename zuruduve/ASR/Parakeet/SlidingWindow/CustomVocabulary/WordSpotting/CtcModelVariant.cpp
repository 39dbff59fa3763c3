/*
 * Maps a model variant to its raw string, display name and repository, and parses the raw string
 * back, giving no value for unknown text.
 */
#include "zuruduve/ASR/Parakeet/SlidingWindow/CustomVocabulary/WordSpotting/CtcModelVariant.hpp"

namespace zuruduve {

// Like displayName and repo, this treats whatever is not ctc110m as ctc06b, so a third case would
// need all three changed.
std::string CtcModelVariant::rawValue() const { return value_ == ctc110m ? "ctc110m" : "ctc06b"; }

std::optional<CtcModelVariant> CtcModelVariant::fromRawValue(std::string_view raw) {
    if (raw == "ctc110m") return CtcModelVariant(ctc110m);
    if (raw == "ctc06b") return CtcModelVariant(ctc06b);
    return std::nullopt;
}

const std::array<CtcModelVariant, 2>& CtcModelVariant::allCases() {
    static const std::array<CtcModelVariant, 2> all{CtcModelVariant(ctc110m), CtcModelVariant(ctc06b)};
    return all;
}

std::string CtcModelVariant::displayName() const {
    return value_ == ctc110m ? "Parakeet CTC 110M (hybrid)" : "Parakeet CTC 0.6B (pure)";
}

Repo CtcModelVariant::repo() const { return value_ == ctc110m ? Repo::parakeetCtc110m : Repo::parakeetCtc06b; }

}  // namespace zuruduve
