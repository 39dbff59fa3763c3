#pragma once
// What a 64-bit ARM CPU offers beyond its base instruction set, as the kernel
// reports it (the auxiliary vector's HWCAP word). All false on other CPUs.
namespace platform::accel {

struct ArmFeatures {
    bool asimd = false;           // Advanced SIMD (NEON): every ARMv8-A core has it
    bool halfArithmetic = false;  // fp16 arithmetic in scalar and vector registers (fphp and asimdhp)
    bool dotProduct = false;      // 8-bit integer dot products, SDOT/UDOT (asimddp)
};

// Read once, at first call.
ArmFeatures armFeatures() noexcept;

}  // namespace platform::accel
