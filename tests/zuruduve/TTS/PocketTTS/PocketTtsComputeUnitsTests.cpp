// Compute-unit presets, the placement defaults and the log labels.
#include <gtest/gtest.h>

#include <unordered_set>

#include "zuruduve/TTS/PocketTTS/PocketTtsComputeUnits.hpp"

using ml::MLComputeUnits;
using zuruduve::PocketTtsComputeUnits;
using zuruduve::PocketTtsModelPlacement;

// Checks how compute-unit settings turn into the units each stage runs on. A stage left unset gets
// a default that can depend on the model placement, and an explicit setting overrides it; the
// presets are ready-made sets of such fields. Resolving covers four stages, while the encoder is
// compared on the unresolved settings.
TEST(PocketTtsComputeUnits, UnsetStagesTakeThePlacementDefaults) {
    struct Case {
        PocketTtsModelPlacement placement;
        MLComputeUnits flowLM;
    };
    // flowLM is the one stage whose default varies here: cpuAndNeuralEngine for ane, all for the
    // other two placements. mimiDecoder stays on cpuOnly throughout.
    for (const Case& c : {Case{PocketTtsModelPlacement::gpu, MLComputeUnits::all},
                          Case{PocketTtsModelPlacement::ane, MLComputeUnits::cpuAndNeuralEngine},
                          Case{PocketTtsModelPlacement::aneState, MLComputeUnits::all}}) {
        const auto r = PocketTtsComputeUnits::defaultUnits().resolved(c.placement);
        EXPECT_EQ(r.conditioner, MLComputeUnits::all) << c.placement.rawValue();
        EXPECT_EQ(r.flowLM, c.flowLM) << c.placement.rawValue();
        EXPECT_EQ(r.flowDecoder, MLComputeUnits::all) << c.placement.rawValue();
        EXPECT_EQ(r.mimiDecoder, MLComputeUnits::cpuOnly) << c.placement.rawValue();
    }
}

TEST(PocketTtsComputeUnits, SetStagesWinAndPresetsFillTheirFields) {
    PocketTtsComputeUnits units;
    units.flowLM = MLComputeUnits::cpuOnly;
    EXPECT_EQ(units.resolved(PocketTtsModelPlacement::ane).flowLM, MLComputeUnits::cpuOnly);
    const auto uniform = PocketTtsComputeUnits::uniform(MLComputeUnits::cpuAndGPU);
    EXPECT_EQ(uniform, (PocketTtsComputeUnits{MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndGPU,
                                              MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndGPU,
                                              MLComputeUnits::cpuAndGPU}));
    const auto avoid = PocketTtsComputeUnits::avoidNeuralEngine();
    // mimiDecoder still resolves to cpuOnly under this preset, which excludes the Neural Engine as
    // well. The encoder has no resolved field, so it is checked separately.
    EXPECT_EQ(avoid.resolved(PocketTtsModelPlacement::ane),
              (PocketTtsComputeUnits::Resolved{MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndGPU,
                                               MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuOnly}));
    EXPECT_EQ(avoid.mimiEncoder, MLComputeUnits::cpuAndGPU);
    // uniform is inserted twice, so a size of 3 needs hash and equality to agree on it.
    std::unordered_set<PocketTtsComputeUnits> set{PocketTtsComputeUnits::defaultUnits(), uniform, avoid, uniform};
    EXPECT_EQ(set.size(), 3u);
}

TEST(PocketTtsComputeUnits, LabelsNameEveryValue) {
    EXPECT_EQ(zuruduve::pocketTtsLabel(MLComputeUnits::cpuOnly), "cpuOnly");
    EXPECT_EQ(zuruduve::pocketTtsLabel(MLComputeUnits::cpuAndGPU), "cpuAndGPU");
    EXPECT_EQ(zuruduve::pocketTtsLabel(MLComputeUnits::all), "all");
    EXPECT_EQ(zuruduve::pocketTtsLabel(MLComputeUnits::cpuAndNeuralEngine), "cpuAndNeuralEngine");
    // A value outside the enumeration is labelled with its number instead of failing.
    EXPECT_EQ(zuruduve::pocketTtsLabel(static_cast<MLComputeUnits>(7)), "unknown(7)");
}
