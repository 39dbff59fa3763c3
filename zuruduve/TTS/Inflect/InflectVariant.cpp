/*
 * Converts the two-case value to its text, back from text, and to its repository. The text table
 * is indexed by the enum's numeric value, so its entries must stay in the order of the enum cases.
 */
#include "zuruduve/TTS/Inflect/InflectVariant.hpp"

namespace zuruduve {

const std::string& InflectVariant::rawValue() const {
    static const std::string names[caseCount] = {"micro", "nano"};
    return names[value_];
}

std::optional<InflectVariant> InflectVariant::fromRawValue(std::string_view raw) {
    for (InflectVariant v : allCases())
        if (v.rawValue() == raw) return v;
    return std::nullopt;
}

const std::array<InflectVariant, InflectVariant::caseCount>& InflectVariant::allCases() {
    static const std::array<InflectVariant, caseCount> cases{micro, nano};
    return cases;
}

Repo InflectVariant::repo() const { return value_ == nano ? Repo(Repo::inflectNano) : Repo(Repo::inflectMicro); }

}  // namespace zuruduve
