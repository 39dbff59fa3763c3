#pragma once
// The two published CTC acoustic models used for custom-vocabulary boosting.
#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "zuruduve/Repo.hpp"

namespace zuruduve {

class CtcModelVariant {
public:
    enum Case { ctc110m, ctc06b };

    constexpr CtcModelVariant(Case c) noexcept : value_(c) {}
    constexpr operator Case() const noexcept { return value_; }

    // "ctc110m" or "ctc06b".
    std::string rawValue() const;
    static std::optional<CtcModelVariant> fromRawValue(std::string_view raw);
    static const std::array<CtcModelVariant, 2>& allCases();

    std::string displayName() const;
    Repo repo() const;

private:
    Case value_;
};

}  // namespace zuruduve
