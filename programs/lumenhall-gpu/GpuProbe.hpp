#pragma once
// The graphics facts lumenhall-gpu prints: the first physical device that is
// a discrete or integrated GPU, or the fallback object when there is none.
#include <cstdint>
#include <string>
#include <vector>

namespace lumenhall {

struct GpuDeviceFacts {
    enum class Type { other, integratedGpu, discreteGpu, virtualGpu, cpu };
    std::string name;
    Type type = Type::other;
    std::vector<std::uint64_t> deviceLocalHeapSizes;
};

struct GpuInfo {
    std::string name;
    std::uint64_t recommendedMaxWorkingSetSize = 0;
    bool hasUnifiedMemory = false;
};

GpuInfo selectGpu(const std::vector<GpuDeviceFacts>& devices);
// Compact JSON with "/" written as "\/", the size as a plain integer.
std::string serializeGpuInfo(const GpuInfo& info);
// The machine's devices through the Vulkan loader; empty when there is no
// loader or instance.
std::vector<GpuDeviceFacts> enumerateVulkanDevices();

}  // namespace lumenhall
