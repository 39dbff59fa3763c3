/*
 * Prints one JSON line describing the selected GPU to standard output and returns 0.
 */
#include <cstdio>

#include "programs/lumenhall-gpu/GpuProbe.hpp"

int main() {
    std::string line = lumenhall::serializeGpuInfo(lumenhall::selectGpu(lumenhall::enumerateVulkanDevices()));
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return 0;
}
