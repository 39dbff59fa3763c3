#pragma once
// An engine-independent compute-unit choice that command lines and
// configurations can name. Engines read it per model; `uniformUnits` is the
// one setting for every model when the preset means a single one.
#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/ml/MLComputeUnits.hpp"

namespace zuruduve {

class TtsComputeUnitPreset {
public:
    enum class Case { default_, allAne, cpuAndGpu, cpuOnly, aneTailGpu };

    static const TtsComputeUnitPreset default_;
    static const TtsComputeUnitPreset allAne;
    static const TtsComputeUnitPreset cpuAndGpu;
    static const TtsComputeUnitPreset cpuOnly;
    static const TtsComputeUnitPreset aneTailGpu;

    constexpr TtsComputeUnitPreset(Case c) : case_(c) {}
    constexpr operator Case() const { return case_; }

    // Lower-cases the text, then matches command-line values and aliases
    // exactly ("GPU", "Neural-Engine", "m5"); nothing is trimmed.
    static std::optional<TtsComputeUnitPreset> fromCliValue(std::string_view text);
    // Case-sensitive: "allAne", not "all-ane".
    static std::optional<TtsComputeUnitPreset> fromRawValue(std::string_view raw);
    static const std::vector<TtsComputeUnitPreset>& allCases();

    std::string_view rawValue() const;
    std::string_view cliValue() const;
    // Absent for `default_` (each engine keeps its own choice per model) and
    // for `aneTailGpu` (main models on the Neural Engine, the final waveform
    // stages on the GPU).
    std::optional<ml::MLComputeUnits> uniformUnits() const;

    constexpr bool operator==(const TtsComputeUnitPreset& other) const { return case_ == other.case_; }

private:
    Case case_;
};

inline constexpr TtsComputeUnitPreset TtsComputeUnitPreset::default_{Case::default_};
inline constexpr TtsComputeUnitPreset TtsComputeUnitPreset::allAne{Case::allAne};
inline constexpr TtsComputeUnitPreset TtsComputeUnitPreset::cpuAndGpu{Case::cpuAndGpu};
inline constexpr TtsComputeUnitPreset TtsComputeUnitPreset::cpuOnly{Case::cpuOnly};
inline constexpr TtsComputeUnitPreset TtsComputeUnitPreset::aneTailGpu{Case::aneTailGpu};

}  // namespace zuruduve

template <>
struct std::hash<zuruduve::TtsComputeUnitPreset> {
    std::size_t operator()(const zuruduve::TtsComputeUnitPreset& p) const noexcept {
        return static_cast<std::size_t>(static_cast<zuruduve::TtsComputeUnitPreset::Case>(p));
    }
};
