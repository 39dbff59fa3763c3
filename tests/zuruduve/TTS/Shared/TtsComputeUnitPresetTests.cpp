/*
 * Pins how each compute unit preset maps to its raw value, its command line spelling and the Core
 * ML units it stands for. One table drives the conversions in both directions, and further tests
 * cover the aliases and the strings that must be refused. The two parsers differ: fromCliValue
 * ignores case and knows aliases, while fromRawValue wants the exact string. Both return an empty
 * optional for unknown text.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "zuruduve/TTS/Shared/TtsComputeUnitPreset.hpp"

using zuruduve::TtsComputeUnitPreset;
using ml::MLComputeUnits;

// The rows follow the order of allCases(), because the loop compares the two by index.
TEST(TtsComputeUnitPreset, TableOfCases) {
    struct Row {
        TtsComputeUnitPreset preset;
        const char* raw;
        const char* cli;
        // Empty for default_ and aneTailGpu, which name no single setting for all models, so
        // callers must handle the missing value.
        std::optional<MLComputeUnits> units;
    } rows[] = {
        {TtsComputeUnitPreset::default_, "default", "default", std::nullopt},
        {TtsComputeUnitPreset::allAne, "allAne", "all-ane", MLComputeUnits::cpuAndNeuralEngine},
        {TtsComputeUnitPreset::cpuAndGpu, "cpuAndGpu", "cpu-and-gpu", MLComputeUnits::cpuAndGPU},
        {TtsComputeUnitPreset::cpuOnly, "cpuOnly", "cpu-only", MLComputeUnits::cpuOnly},
        {TtsComputeUnitPreset::aneTailGpu, "aneTailGpu", "ane-tail-gpu", std::nullopt},
    };
    // An assertion rather than an expectation, because the loop below indexes allCases() by row. A
    // preset added without a row stops the test here.
    ASSERT_EQ(TtsComputeUnitPreset::allCases().size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const auto& r = rows[i];
        EXPECT_EQ(TtsComputeUnitPreset::allCases()[i], r.preset);
        EXPECT_EQ(r.preset.rawValue(), r.raw);
        EXPECT_EQ(r.preset.cliValue(), r.cli);
        EXPECT_EQ(r.preset.uniformUnits(), r.units) << r.raw;
        EXPECT_EQ(TtsComputeUnitPreset::fromCliValue(r.preset.cliValue()), r.preset);
        EXPECT_EQ(TtsComputeUnitPreset::fromRawValue(r.raw), r.preset);
    }
    // Building the set needs both a hash and equality for the preset. Equal entries would
    // collapse, so a size of 5 shows that the cases are distinct.
    std::unordered_set<TtsComputeUnitPreset> distinct(TtsComputeUnitPreset::allCases().begin(),
                                                      TtsComputeUnitPreset::allCases().end());
    EXPECT_EQ(distinct.size(), 5u);
}

// Text is compared without regard to case against the command line values and a fixed list of
// aliases.
TEST(TtsComputeUnitPreset, CommandLineValuesAndAliasesIgnoreCase) {
    struct Case {
        const char* text;
        TtsComputeUnitPreset preset;
    } cases[] = {
        {"ane", TtsComputeUnitPreset::allAne},         {"neural-engine", TtsComputeUnitPreset::allAne},
        {"ALL-ANE", TtsComputeUnitPreset::allAne},     {"Neural-Engine", TtsComputeUnitPreset::allAne},
        {"cpuandgpu", TtsComputeUnitPreset::cpuAndGpu}, {"gpu", TtsComputeUnitPreset::cpuAndGpu},
        {"GPU", TtsComputeUnitPreset::cpuAndGpu},      {"cpu", TtsComputeUnitPreset::cpuOnly},
        {"CPUONLY", TtsComputeUnitPreset::cpuOnly},    {"anetailgpu", TtsComputeUnitPreset::aneTailGpu},
        {"M5", TtsComputeUnitPreset::aneTailGpu},      {"Default", TtsComputeUnitPreset::default_},
        // Raw values that lower-case to an alias.
        {"cpuAndGpu", TtsComputeUnitPreset::cpuAndGpu}, {"cpuOnly", TtsComputeUnitPreset::cpuOnly},
        {"aneTailGpu", TtsComputeUnitPreset::aneTailGpu},
    };
    for (const auto& c : cases) EXPECT_EQ(TtsComputeUnitPreset::fromCliValue(c.text), c.preset) << c.text;
    // "allAne" fails because its lower-case form "allane" is no alias, unlike "cpuandgpu" for
    // cpuAndGpu. Spaces aren't trimmed, and underscores don't stand in for hyphens.
    for (const char* text : {"allAne", " gpu", "gpu ", "all_ane", "cpu_only", "", "neural engine", "m 5"})
        EXPECT_FALSE(TtsComputeUnitPreset::fromCliValue(text).has_value()) << text;
}

// The command line spelling "all-ane" and the capitalised "Default" both work in fromCliValue but
// not here.
TEST(TtsComputeUnitPreset, RawValuesAreCaseSensitive) {
    EXPECT_EQ(TtsComputeUnitPreset::fromRawValue("allAne"), TtsComputeUnitPreset::allAne);
    EXPECT_FALSE(TtsComputeUnitPreset::fromRawValue("all-ane").has_value());
    EXPECT_FALSE(TtsComputeUnitPreset::fromRawValue("allane").has_value());
    EXPECT_FALSE(TtsComputeUnitPreset::fromRawValue("Default").has_value());
    EXPECT_EQ(TtsComputeUnitPreset::fromRawValue("default"), TtsComputeUnitPreset::default_);
}

TEST(TtsComputeUnitPreset, SwitchesOnItsCase) {
    auto describe = [](TtsComputeUnitPreset p) {
        // The preset is a class, so the switch relies on its implicit conversion to Case. Without
        // a default label, the compiler can warn when a new case isn't handled.
        switch (p) {
            case TtsComputeUnitPreset::Case::default_: return 0;
            case TtsComputeUnitPreset::Case::allAne: return 1;
            case TtsComputeUnitPreset::Case::cpuAndGpu: return 2;
            case TtsComputeUnitPreset::Case::cpuOnly: return 3;
            case TtsComputeUnitPreset::Case::aneTailGpu: return 4;
        }
        return -1;
    };
    EXPECT_EQ(describe(TtsComputeUnitPreset::cpuOnly), 3);
    // Dereferencing is valid only because "m5" is a known alias; for unknown text the optional is
    // empty.
    EXPECT_EQ(describe(*TtsComputeUnitPreset::fromCliValue("m5")), 4);
}
