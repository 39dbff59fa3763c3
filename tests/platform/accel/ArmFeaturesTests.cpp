#include <gtest/gtest.h>

#include "platform/accel/ArmFeatures.hpp"

#if defined(__aarch64__) && defined(__linux__)
#include <sys/auxv.h>
#endif

using platform::accel::armFeatures;

TEST(ArmFeatures, FollowTheKernelsCapabilityBits) {
    const auto f = armFeatures();
#if defined(__aarch64__) && defined(__linux__)
    // Bits 1 (asimd), 9 and 10 (fphp, asimdhp) and 20 (asimddp) of HWCAP, as
    // the arm64 kernel numbers them.
    const unsigned long hw = getauxval(AT_HWCAP);
    EXPECT_EQ(f.asimd, ((hw >> 1) & 1u) != 0);
    EXPECT_EQ(f.halfArithmetic, ((hw >> 9) & 1u) != 0 && ((hw >> 10) & 1u) != 0);
    EXPECT_EQ(f.dotProduct, ((hw >> 20) & 1u) != 0);
    // Linux on ARMv8-A always has Advanced SIMD.
    EXPECT_TRUE(f.asimd);
#else
    EXPECT_FALSE(f.asimd);
    EXPECT_FALSE(f.halfArithmetic);
    EXPECT_FALSE(f.dotProduct);
#endif
}
