#pragma once
// The named streaming recogniser configurations, one per engine and chunk
// size, and the factory that builds the matching engine behind the common
// streaming interface.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ml/MLModelConfiguration.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/EOU/StreamingChunkSize.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/Nemotron/NemotronChunkSize.hpp"
#include "zuruduve/ASR/Parakeet/Streaming/StreamingAsrManager.hpp"
#include "zuruduve/ASR/Parakeet/Unified/UnifiedConfig.hpp"
#include "zuruduve/Repo.hpp"

namespace zuruduve {

class StreamingModelVariant {
public:
    enum Case : std::uint8_t {
        parakeetEou160ms, parakeetEou320ms, parakeetEou1280ms, nemotron2240ms, nemotron1120ms, nemotron560ms,
        parakeetUnified2080ms, parakeetUnified1120ms, parakeetUnified320ms, parakeetUnified640ms,
        parakeetUnifiedOffline15s,
    };
    static constexpr std::size_t caseCount = 11;

    class EngineFamily {
    public:
        enum Case : std::uint8_t { parakeetEou, nemotron, parakeetUnified };
        constexpr EngineFamily(Case c) noexcept : value_(c) {}
        constexpr operator Case() const noexcept { return value_; }
        // "parakeet-eou", "nemotron", "parakeet-unified".
        const std::string& rawValue() const;
        // Exact, case-sensitive match of one of the three raw values.
        static std::optional<EngineFamily> fromRawValue(std::string_view raw);

    private:
        Case value_;
    };

    constexpr StreamingModelVariant(Case c) noexcept : value_(c) {}
    constexpr operator Case() const noexcept { return value_; }

    // "parakeet-eou-160ms", ..., "parakeet-unified-offline-15s".
    const std::string& rawValue() const;
    // Exact, case-sensitive match of one of the eleven raw values.
    static std::optional<StreamingModelVariant> fromRawValue(std::string_view raw);
    static const std::array<StreamingModelVariant, caseCount>& allCases();

    // "Parakeet EOU 120M (160ms)", "Nemotron 0.6B (2240ms)", "Parakeet Unified 0.6B (offline 15s batch)".
    const std::string& displayName() const;
    EngineFamily engineFamily() const noexcept;
    Repo repo() const noexcept;
    std::optional<StreamingChunkSize> eouChunkSize() const noexcept;
    std::optional<NemotronChunkSize> nemotronChunkSize() const noexcept;
    // The streaming unified variants' geometry; none for the offline one
    // (which is built with 70 / 13 / 13) and the other families.
    std::optional<UnifiedConfig> unifiedConfig() const;

    // Builds the variant's engine without loading it. No configuration means
    // a default MLModelConfiguration, never the engine's own fallback.
    std::shared_ptr<StreamingAsrManager> createManager(
        const std::optional<ml::MLModelConfiguration>& configuration = std::nullopt) const;

private:
    Case value_;
};

}  // namespace zuruduve

template <>
struct std::hash<zuruduve::StreamingModelVariant> {
    std::size_t operator()(zuruduve::StreamingModelVariant v) const noexcept {
        return std::hash<std::string>()(v.rawValue());
    }
};

template <>
struct std::hash<zuruduve::StreamingModelVariant::EngineFamily> {
    std::size_t operator()(zuruduve::StreamingModelVariant::EngineFamily f) const noexcept {
        return std::hash<std::string>()(f.rawValue());
    }
};
