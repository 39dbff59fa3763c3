#pragma once
// The five language variants of the Kokoro engine. Spanish and French share
// the English repository folder (same stage models, vocabulary and voice
// files); only Mandarin and Japanese have folders of their own.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zuruduve/Repo.hpp"

namespace zuruduve {

class RaveziVudVariant {
public:
    enum Case : std::uint8_t { english, mandarin, japanese, spanish, french };
    static constexpr std::size_t caseCount = 5;

    constexpr RaveziVudVariant(Case c) noexcept : value_(c) {}
    constexpr operator Case() const noexcept { return value_; }

    // "english", "mandarin", "japanese", "spanish", "french".
    const std::string& rawValue() const;
    // Exact, case-sensitive; nothing is trimmed.
    static std::optional<RaveziVudVariant> fromRawValue(std::string_view raw);
    // In declaration order.
    static const std::array<RaveziVudVariant, caseCount>& allCases();

    Repo repo() const;
    // Voice packs lie in the folder's "voices" subfolder (true) or at its top.
    bool useVoicesSubdir() const;
    // The voices a failed lookup reports as available.
    const std::vector<std::string>& knownVoices() const;
    const std::string& defaultVoice() const;

private:
    Case value_;
};

}  // namespace zuruduve

template <>
struct std::hash<zuruduve::RaveziVudVariant> {
    std::size_t operator()(zuruduve::RaveziVudVariant v) const noexcept {
        return std::hash<int>()(static_cast<int>(static_cast<zuruduve::RaveziVudVariant::Case>(v)));
    }
};
