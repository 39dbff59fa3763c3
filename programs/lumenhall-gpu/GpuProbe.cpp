/*
 * Reduces the machine's Vulkan devices to one JSON object. enumerateVulkanDevices() copies name,
 * type and device-local heap sizes into plain structs, so selectGpu() and serializeGpuInfo() work
 * without Vulkan. A failure while probing gives an empty list, which selectGpu() turns into a
 * default GpuInfo, and that still serializes as a valid object.
 */
#include "programs/lumenhall-gpu/GpuProbe.hpp"

#include <dlfcn.h>
#include <vulkan/vulkan.h>

#include <algorithm>
#include <cstring>

#include "platform/system/JsonString.hpp"

namespace lumenhall {

// List order decides between usable devices, not speed or memory. For a CPU device, an integrated
// GPU and a discrete GPU in that order, the integrated one is returned.
GpuInfo selectGpu(const std::vector<GpuDeviceFacts>& devices) {
    for (const auto& d : devices) {
        if (d.type != GpuDeviceFacts::Type::discreteGpu && d.type != GpuDeviceFacts::Type::integratedGpu) continue;
        GpuInfo info;
        info.name = d.name;
        // Takes the largest heap, not the sum: heaps of 256 MiB and 8 GiB give 8 GiB. With no
        // device-local heap the size stays 0.
        for (auto size : d.deviceLocalHeapSizes) info.recommendedMaxWorkingSetSize = std::max(info.recommendedMaxWorkingSetSize, size);
        info.hasUnifiedMemory = d.type == GpuDeviceFacts::Type::integratedGpu;
        return info;
    }
    return GpuInfo{};
}

namespace {
std::string jsonString(const std::string& s) {
    std::string out;
    platform::system::appendJsonString(out, s, {.escapeSolidus = true});
    return out;
}
}  // namespace

std::string serializeGpuInfo(const GpuInfo& info) {
    return "{\"name\":" + jsonString(info.name) +
           ",\"recommendedMaxWorkingSetSize\":" + std::to_string(info.recommendedMaxWorkingSetSize) +
           ",\"hasUnifiedMemory\":" + (info.hasUnifiedMemory ? "true" : "false") + "}";
}

std::vector<GpuDeviceFacts> enumerateVulkanDevices() {
    std::vector<GpuDeviceFacts> out;
    // Loaded at run time so a machine without a Vulkan loader still gets the fallback.
    void* lib = dlopen("libvulkan.so.1", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return out;
    auto getProc = reinterpret_cast<PFN_vkGetInstanceProcAddr>(dlsym(lib, "vkGetInstanceProcAddr"));
    if (getProc == nullptr) return out;
    // vkCreateInstance is looked up with a null instance because none exists yet; the functions
    // below need the created one.
    auto createInstance = reinterpret_cast<PFN_vkCreateInstance>(getProc(nullptr, "vkCreateInstance"));
    if (createInstance == nullptr) return out;

    VkApplicationInfo app{};
    app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
    app.pApplicationName = "lumenhall-gpu";
    app.apiVersion = VK_API_VERSION_1_0;
    VkInstanceCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
    ci.pApplicationInfo = &app;
    VkInstance instance = VK_NULL_HANDLE;
    if (createInstance(&ci, nullptr, &instance) != VK_SUCCESS) return out;

    auto enumerate = reinterpret_cast<PFN_vkEnumeratePhysicalDevices>(getProc(instance, "vkEnumeratePhysicalDevices"));
    auto props = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties>(getProc(instance, "vkGetPhysicalDeviceProperties"));
    auto memProps = reinterpret_cast<PFN_vkGetPhysicalDeviceMemoryProperties>(
        getProc(instance, "vkGetPhysicalDeviceMemoryProperties"));
    auto destroy = reinterpret_cast<PFN_vkDestroyInstance>(getProc(instance, "vkDestroyInstance"));
    uint32_t count = 0;
    // The first call, with a null array, obtains the count that sizes the vector for the second.
    if (enumerate && props && memProps && enumerate(instance, &count, nullptr) == VK_SUCCESS && count > 0) {
        std::vector<VkPhysicalDevice> devs(count);
        // The second call may write a smaller count, so the loop runs to count and not to
        // devs.size(). If more devices have appeared, it returns VK_INCOMPLETE and the list stays
        // empty.
        if (enumerate(instance, &count, devs.data()) == VK_SUCCESS) {
            for (uint32_t i = 0; i < count; ++i) {
                VkPhysicalDeviceProperties p{};
                props(devs[i], &p);
                VkPhysicalDeviceMemoryProperties m{};
                memProps(devs[i], &m);
                GpuDeviceFacts f;
                // strnlen keeps the read inside the fixed-size array.
                f.name = std::string(p.deviceName, strnlen(p.deviceName, VK_MAX_PHYSICAL_DEVICE_NAME_SIZE));
                switch (p.deviceType) {
                    case VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU: f.type = GpuDeviceFacts::Type::integratedGpu; break;
                    case VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU: f.type = GpuDeviceFacts::Type::discreteGpu; break;
                    case VK_PHYSICAL_DEVICE_TYPE_VIRTUAL_GPU: f.type = GpuDeviceFacts::Type::virtualGpu; break;
                    case VK_PHYSICAL_DEVICE_TYPE_CPU: f.type = GpuDeviceFacts::Type::cpu; break;
                    default: f.type = GpuDeviceFacts::Type::other; break;
                }
                for (uint32_t h = 0; h < m.memoryHeapCount && h < VK_MAX_MEMORY_HEAPS; ++h)
                    if (m.memoryHeaps[h].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) f.deviceLocalHeapSizes.push_back(m.memoryHeaps[h].size);
                out.push_back(std::move(f));
            }
        }
    }
    // Reached whether or not the enumeration worked. The collected facts are copies, so they
    // outlive the instance.
    if (destroy) destroy(instance, nullptr);
    return out;
}

}  // namespace lumenhall
