/*
 * Pins which compute unit each of the seven stage fields receives from the fixed settings, the
 * presets and the default. The helper expects five fields to share one value, while noise and tail
 * share a second one that may differ. The default depends on the operating system's major version,
 * so the tests that read it first put a fake version in force and read it inside that scope.
 */
#include <gtest/gtest.h>

#include "platform/system/PlatformVersion.hpp"
#include "zuruduve/TTS/RaveziVud/RaveziVudComputeUnits.hpp"

using namespace zuruduve;
using ml::MLComputeUnits;
using platform::system::OperatingSystemVersion;
using platform::system::PlatformVersion;

namespace {

// The provider is set without an object, so it outlives the block unless the destructor clears it.
// No earlier provider is saved: if two scopes were nested, the end of the inner one would also
// drop the outer version.
struct ScopedVersion {
    explicit ScopedVersion(int major, int minor = 0, int patch = 0) {
        // Capturing by value matters, because the provider is called after the constructor's
        // parameters are gone.
        PlatformVersion::setProvider([=] { return OperatingSystemVersion{"macOS", major, minor, patch}; });
    }
    ~ScopedVersion() { PlatformVersion::setProvider({}); }
};

void expectSplit(const RaveziVudComputeUnits& u, MLComputeUnits main, MLComputeUnits noiseAndTail) {
    EXPECT_EQ(u.albert, main);
    EXPECT_EQ(u.postAlbert, main);
    EXPECT_EQ(u.alignment, main);
    EXPECT_EQ(u.prosody, main);
    EXPECT_EQ(u.vocoder, main);
    EXPECT_EQ(u.noise, noiseAndTail);
    EXPECT_EQ(u.tail, noiseAndTail);
}

}  // namespace

TEST(RaveziVudComputeUnitsTests, DefaultFollowsTheMajorVersionAtEachRead) {
    {
        ScopedVersion v(26, 4, 1);
        expectSplit(RaveziVudComputeUnits::default_(), MLComputeUnits::cpuAndNeuralEngine, MLComputeUnits::cpuAndGPU);
        EXPECT_NE(RaveziVudComputeUnits::default_(), RaveziVudComputeUnits::aneTailCpu());
        EXPECT_EQ(RaveziVudComputeUnits::default_(), RaveziVudComputeUnits::aneTailGpu());
    }
    // From major 27 on, noise and tail move from cpuAndGPU to cpuOnly. Trying 28 and 40 shows that
    // the switch is a lower bound and not a match on 27 alone.
    for (int major : {27, 28, 40}) {
        ScopedVersion v(major);
        expectSplit(RaveziVudComputeUnits::default_(), MLComputeUnits::cpuAndNeuralEngine, MLComputeUnits::cpuOnly);
        EXPECT_EQ(RaveziVudComputeUnits::default_(), RaveziVudComputeUnits::aneTailCpu());
        EXPECT_EQ(RaveziVudComputeUnits(TtsComputeUnitPreset::default_), RaveziVudComputeUnits::default_());
    }
}

TEST(RaveziVudComputeUnitsTests, FixedSettingsAndPresets) {
    expectSplit(RaveziVudComputeUnits::allAne(), MLComputeUnits::cpuAndNeuralEngine, MLComputeUnits::cpuAndNeuralEngine);
    expectSplit(RaveziVudComputeUnits::cpuOnly(), MLComputeUnits::cpuOnly, MLComputeUnits::cpuOnly);
    expectSplit(RaveziVudComputeUnits::cpuAndGpu(), MLComputeUnits::cpuAndGPU, MLComputeUnits::cpuAndGPU);
    expectSplit(RaveziVudComputeUnits::aneTailGpu(), MLComputeUnits::cpuAndNeuralEngine, MLComputeUnits::cpuAndGPU);
    expectSplit(RaveziVudComputeUnits::aneTailCpu(), MLComputeUnits::cpuAndNeuralEngine, MLComputeUnits::cpuOnly);
    // Both sides of the switch between 26 and 27 are tried, to show that a named preset keeps its
    // setting where the default changes.
    for (int major : {26, 27}) {
        ScopedVersion v(major);
        EXPECT_EQ(RaveziVudComputeUnits(TtsComputeUnitPreset::aneTailGpu), RaveziVudComputeUnits::aneTailGpu());
        EXPECT_EQ(RaveziVudComputeUnits(TtsComputeUnitPreset::allAne), RaveziVudComputeUnits::allAne());
        EXPECT_EQ(RaveziVudComputeUnits(TtsComputeUnitPreset::cpuOnly), RaveziVudComputeUnits::cpuOnly());
        EXPECT_EQ(RaveziVudComputeUnits(TtsComputeUnitPreset::cpuAndGpu), RaveziVudComputeUnits::cpuAndGpu());
    }
}

TEST(RaveziVudComputeUnitsTests, EqualityNeedsAllSevenFields) {
    ScopedVersion v(26);
    auto changed = RaveziVudComputeUnits::default_();
    changed.tail = MLComputeUnits::all;
    EXPECT_NE(changed, RaveziVudComputeUnits::default_());
    // Under major 26 the default tail is cpuAndGPU, so writing that value back restores equality.
    // Under 27 it would be cpuOnly and the comparison would fail, hence the pinned version.
    changed.tail = MLComputeUnits::cpuAndGPU;
    EXPECT_EQ(changed, RaveziVudComputeUnits::default_());
}
