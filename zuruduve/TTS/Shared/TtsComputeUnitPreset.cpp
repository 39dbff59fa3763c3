/*
 * Maps each compute-unit preset to its raw name, command-line name, aliases and, where there is
 * one, its single compute-unit setting. One table holds it all: the two parsers scan it from text
 * to preset, and the three accessors find the row of the stored case. A spelling changed in the
 * table therefore changes parsing and printing together.
 */
#include "zuruduve/TTS/Shared/TtsComputeUnitPreset.hpp"

#include <array>
#include <string>

#include "platform/system/Unicode.hpp"

namespace zuruduve {

namespace {

struct Row {
    TtsComputeUnitPreset::Case preset;
    std::string_view raw;
    std::string_view cli;
    std::array<std::string_view, 2> aliases;  // empty entries are unused
    std::optional<ml::MLComputeUnits> units;
};

using C = TtsComputeUnitPreset::Case;
const std::array<Row, 5> kRows{{
    {C::default_, "default", "default", {}, std::nullopt},
    {C::allAne, "allAne", "all-ane", {"ane", "neural-engine"}, ml::MLComputeUnits::cpuAndNeuralEngine},
    {C::cpuAndGpu, "cpuAndGpu", "cpu-and-gpu", {"cpuandgpu", "gpu"}, ml::MLComputeUnits::cpuAndGPU},
    {C::cpuOnly, "cpuOnly", "cpu-only", {"cpu", "cpuonly"}, ml::MLComputeUnits::cpuOnly},
    {C::aneTailGpu, "aneTailGpu", "ane-tail-gpu", {"anetailgpu", "m5"}, std::nullopt},
}};

// The fallback to the default row means a Case value without a row still yields a reference to
// static data.
const Row& row(C c) {
    for (const Row& r : kRows)
        if (r.preset == c) return r;
    return kRows[0];
}

}  // namespace

std::optional<TtsComputeUnitPreset> TtsComputeUnitPreset::fromCliValue(std::string_view text) {
    // Only the input is lowered, so command-line names and aliases in kRows must be lower case:
    // "GPU" becomes "gpu" and gives cpuAndGpu.
    const std::string lowered = platform::system::unicode::toLower(text);
    for (const Row& r : kRows) {
        if (lowered == r.cli) return TtsComputeUnitPreset(r.preset);
        for (std::string_view alias : r.aliases)
            if (!alias.empty() && lowered == alias) return TtsComputeUnitPreset(r.preset);
    }
    return std::nullopt;
}

std::optional<TtsComputeUnitPreset> TtsComputeUnitPreset::fromRawValue(std::string_view raw) {
    for (const Row& r : kRows)
        if (raw == r.raw) return TtsComputeUnitPreset(r.preset);
    return std::nullopt;
}

const std::vector<TtsComputeUnitPreset>& TtsComputeUnitPreset::allCases() {
    // Listed by hand in enum order, so a new preset needs an entry here as well as a row in kRows.
    static const std::vector<TtsComputeUnitPreset> cases{default_, allAne, cpuAndGpu, cpuOnly, aneTailGpu};
    return cases;
}

std::string_view TtsComputeUnitPreset::rawValue() const { return row(case_).raw; }
std::string_view TtsComputeUnitPreset::cliValue() const { return row(case_).cli; }
std::optional<ml::MLComputeUnits> TtsComputeUnitPreset::uniformUnits() const { return row(case_).units; }

}  // namespace zuruduve
