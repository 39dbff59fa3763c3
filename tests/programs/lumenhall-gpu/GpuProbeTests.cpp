/*
 * Checks how one GPU is chosen from a list of devices and written as a JSON object, then runs the
 * program itself. The choice is tested on made-up devices and needs no graphics hardware. The real
 * run checks only the shape of the output, since its values depend on the machine.
 */
#include <gtest/gtest.h>

#include "programs/lumenhall-gpu/GpuProbe.hpp"
#include "tests/support/Subprocess.hpp"

using lumenhall::GpuDeviceFacts;
using Type = GpuDeviceFacts::Type;

TEST(GpuProbe, SelectsTheFirstRealGpuAndItsLargestDeviceLocalHeap) {
    std::vector<GpuDeviceFacts> devices = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", Type::cpu, {1ull << 30}},
        {"Radeon \"Pro\" W/7900", Type::discreteGpu, {256ull << 20, 48ull << 30}},
        {"Intel UHD", Type::integratedGpu, {4ull << 30}},
    };
    // The first entry is passed over because its type is cpu. Of the next one's heaps, 256 MiB and
    // 48 GiB, the larger is reported: 48 * 2^30 = 51539607552.
    auto info = lumenhall::selectGpu(devices);
    EXPECT_EQ(info.name, "Radeon \"Pro\" W/7900");
    EXPECT_EQ(info.recommendedMaxWorkingSetSize, 48ull << 30);
    EXPECT_FALSE(info.hasUnifiedMemory);
    EXPECT_EQ(lumenhall::serializeGpuInfo(info),
              R"({"name":"Radeon \"Pro\" W\/7900","recommendedMaxWorkingSetSize":51539607552,"hasUnifiedMemory":false})");

    auto integrated = lumenhall::selectGpu({devices[2]});
    EXPECT_TRUE(integrated.hasUnifiedMemory);
    EXPECT_EQ(integrated.recommendedMaxWorkingSetSize, 4ull << 30);
}

// Having no usable device is not an error: the object keeps its three keys with empty values.
TEST(GpuProbe, SoftwareOnlyOrNoDevicesGiveTheFallbackObject) {
    const std::string fallback = R"({"name":"","recommendedMaxWorkingSetSize":0,"hasUnifiedMemory":false})";
    EXPECT_EQ(lumenhall::serializeGpuInfo(lumenhall::selectGpu({})), fallback);
    EXPECT_EQ(lumenhall::serializeGpuInfo(lumenhall::selectGpu({{"llvmpipe", Type::cpu, {1}}, {"v", Type::virtualGpu, {2}}})),
              fallback);
    // The largest unsigned size stays an integer, never exponent form.
    lumenhall::GpuInfo big{"x", UINT64_MAX, true};
    EXPECT_EQ(lumenhall::serializeGpuInfo(big),
              R"({"name":"x","recommendedMaxWorkingSetSize":18446744073709551615,"hasUnifiedMemory":true})");
}

TEST(GpuProbe, ProgramPrintsOneObjectAndExitsZero) {
    auto r = testsupport::runProcess(testsupport::programPath("lumenhall-gpu"), {});
    EXPECT_EQ(r.exitCode, 0);
    // front() and back() need a non-empty string.
    ASSERT_FALSE(r.standardOutput.empty());
    EXPECT_EQ(r.standardOutput.back(), '\n');
    EXPECT_EQ(r.standardOutput.front(), '{');
    EXPECT_NE(r.standardOutput.find("\"recommendedMaxWorkingSetSize\":"), std::string::npos);
    // The first newline is also the last character, so the output is exactly one line.
    EXPECT_EQ(r.standardOutput.find('\n'), r.standardOutput.size() - 1);
}
