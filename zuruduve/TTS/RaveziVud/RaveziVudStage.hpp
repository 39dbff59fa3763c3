#pragma once
// The seven Kokoro stage models, in the order the chain runs them, with the
// compiled bundle of each. The raw value names the stage in error payloads.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace zuruduve {

class RaveziVudStage {
public:
    enum Case : std::uint8_t { albert, postAlbert, alignment, prosody, noise, vocoder, tail };
    static constexpr std::size_t caseCount = 7;

    constexpr RaveziVudStage(Case c) noexcept : value_(c) {}
    constexpr operator Case() const noexcept { return value_; }

    // "albert", "postAlbert", ...
    const std::string& rawValue() const;
    // "KokoroAlbert.mlmodelc", ...
    const std::string& bundleName() const;
    // Exact, case-sensitive.
    static std::optional<RaveziVudStage> fromRawValue(std::string_view raw);
    static const std::array<RaveziVudStage, caseCount>& allCases();

private:
    Case value_;
};

}  // namespace zuruduve

template <>
struct std::hash<zuruduve::RaveziVudStage> {
    std::size_t operator()(zuruduve::RaveziVudStage s) const noexcept { return std::hash<std::string>()(s.rawValue()); }
};
