#pragma once
// Host facts for the log: a one-line description, architecture flags and the
// process's resident memory, read from uname, sysconf and /proc.
#include <cstdint>
#include <optional>
#include <string>

namespace zuruduve {

class AppLogger;

namespace SystemInfo {

// True only in builds for Apple silicon; a Linux build is neither.
bool isAppleSilicon();
bool isIntelMac();

// "Linux <kernel release>, arch=<machine>, chip=<cpu>, cores=<online>/<configured>,
// mem=<physical memory>, rosetta=false".
std::string summary();
// Writes "Host environment: " + summary() at info level once per process.
void logOnce(const AppLogger& logger);

std::optional<std::uint64_t> currentResidentMemoryBytes();
std::optional<std::uint64_t> peakResidentMemoryBytes();

// The pieces of summary(), exposed for tests.
struct HostFacts {
    std::string osVersion;
    std::string architecture;
    std::optional<std::string> brandString;  // the processor's marketing name
    std::optional<std::string> modelName;    // the machine's model identifier
    long activeProcessors = 0;
    long processors = 0;
    std::uint64_t physicalMemory = 0;
    bool translated = false;
};
HostFacts currentHostFacts();
std::string summary(const HostFacts& facts);
// The brand string, else the model identifier, else "UnknownChip".
std::string chipName(const std::optional<std::string>& brand, const std::optional<std::string>& model);
// A byte count the way the platform's memory-style formatter writes it
// (1024-based): "Zero KB", "512 bytes", "1 KB", "1.5 MB", "15.63 GB".
std::string formatMemoryBytes(std::uint64_t bytes);

}  // namespace SystemInfo
}  // namespace zuruduve
