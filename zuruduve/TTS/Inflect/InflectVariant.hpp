#pragma once
// The two sizes of the Inflect synthesiser.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zuruduve/Repo.hpp"

namespace zuruduve {

class InflectVariant {
public:
    enum Case : std::uint8_t { micro, nano };
    static constexpr std::size_t caseCount = 2;

    constexpr InflectVariant(Case c) noexcept : value_(c) {}
    constexpr operator Case() const noexcept { return value_; }

    // "micro", "nano".
    const std::string& rawValue() const;
    // The repository subfolder of the variant's models: the raw value.
    const std::string& subdirectory() const { return rawValue(); }
    // Exact, case-sensitive.
    static std::optional<InflectVariant> fromRawValue(std::string_view raw);
    // micro, then nano.
    static const std::array<InflectVariant, caseCount>& allCases();

    // Repo::inflectMicro or Repo::inflectNano.
    Repo repo() const;

private:
    Case value_;
};

}  // namespace zuruduve

template <>
struct std::hash<zuruduve::InflectVariant> {
    std::size_t operator()(zuruduve::InflectVariant v) const noexcept { return std::hash<std::string>()(v.rawValue()); }
};
