#pragma once
// The three chunk lengths of the English Nemotron streaming model, each with
// its own model-hub repository.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "zuruduve/Repo.hpp"

namespace zuruduve {

class NemotronChunkSize {
public:
    enum Case : std::uint8_t { ms2240, ms1120, ms560 };

    constexpr NemotronChunkSize(Case c) noexcept : value_(c) {}
    constexpr operator Case() const noexcept { return value_; }

    // Milliseconds of audio per chunk: 2240, 1120, 560.
    int rawValue() const noexcept;
    // 2240, 1120 and 560 only.
    static std::optional<NemotronChunkSize> fromRawValue(std::int64_t raw) noexcept;
    static const std::array<NemotronChunkSize, 3>& allCases() noexcept;

    Repo repo() const noexcept;
    // "nemotron_coreml_" + rawValue + "ms".
    std::string subdirectory() const;

private:
    Case value_;
};

}  // namespace zuruduve

template <>
struct std::hash<zuruduve::NemotronChunkSize> {
    std::size_t operator()(zuruduve::NemotronChunkSize c) const noexcept { return std::hash<int>()(c.rawValue()); }
};
