/*
 * Collects facts about the Linux host and the running process from uname, sysconf, /proc and /sys,
 * and formats them as one line of text. currentHostFacts gathers, while the summary overload
 * taking HostFacts only formats, so it can be given made-up facts. Text and memory readers return
 * an empty optional when a source is absent or malformed, which lets callers try the next source.
 */
#include "zuruduve/Shared/SystemInfo.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/system/Unicode.hpp"
#include "zuruduve/Shared/SystemInfoReporter.hpp"

namespace zuruduve::SystemInfo {

namespace {

// Reads the whole file, then cuts at the first NUL or newline and trims. A missing file and a
// blank first line give the same empty result, so the caller needs one test.
std::optional<std::string> firstLine(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Device-tree strings end in NUL bytes.
    auto end = content.find_first_of(std::string("\0\n", 2));
    if (end != std::string::npos) content.resize(end);
    content = platform::system::unicode::trimWhitespaceAndNewlines(content);
    if (content.empty()) return std::nullopt;
    return content;
}

// The value after "key<blanks>:" of the first matching line of a /proc file.
std::optional<std::string> procField(const char* path, const std::string& key) {
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        if (line.compare(0, key.size(), key) != 0) continue;
        auto colon = line.find(':', key.size());
        if (colon == std::string::npos) continue;
        // Only blanks may stand between key and colon, so the key "model" does not match a "model
        // name" line.
        if (line.find_first_not_of(" \t", key.size()) != colon) continue;
        std::string value = platform::system::unicode::trimWhitespaceAndNewlines(line.substr(colon + 1));
        // An empty value does not end the search; a later line with the same key may have one.
        if (!value.empty()) return value;
    }
    return std::nullopt;
}

// Turns a status value such as "12345 kB" into bytes, here 12345 * 1024 = 12641280. Any unit other
// than kB is refused rather than scaled wrongly.
std::optional<std::uint64_t> statusKilobytes(const char* key) {
    auto v = procField("/proc/self/status", key);
    if (!v) return std::nullopt;
    std::istringstream in(*v);
    std::uint64_t kb = 0;
    std::string unit;
    if (!(in >> kb)) return std::nullopt;
    in >> unit;
    if (unit != "kB") return std::nullopt;
    return kb * 1024;
}

std::string trimmedNumber(double value, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, value);
    std::string s = buf;
    // Zeros are stripped only after a decimal point, so "100" stays whole while "1.50" becomes
    // "1.5" and "2.00" becomes "2". The point also stops the loop.
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
    }
    return s;
}

}  // namespace

bool isAppleSilicon() { return false; }
bool isIntelMac() { return false; }

// Prefers the processor's brand over the machine's model; an empty string counts as missing.
std::string chipName(const std::optional<std::string>& brand, const std::optional<std::string>& model) {
    if (brand && !brand->empty()) return *brand;
    if (model && !model->empty()) return *model;
    return "UnknownChip";
}

// Uses steps of 1024. For 1572864 bytes the value goes from 1536 KB to 1.5 MB and prints "1.5 MB";
// 1536 bytes is 1.5 KB, which has no decimals and prints "2 KB".
std::string formatMemoryBytes(std::uint64_t bytes) {
    if (bytes == 0) return "Zero KB";
    if (bytes == 1) return "1 byte";
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    static const char* units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1024.0;
    int unit = 0;
    // The bound of 5 keeps the index within units; even the largest 64-bit count is only about 16
    // EB.
    while (unit < 5 && value >= 1024.0) {
        value /= 1024.0;
        ++unit;
    }
    // More digits for larger units: none for KB, one for MB, two above.
    int decimals = unit == 0 ? 0 : unit == 1 ? 1 : 2;
    double scale = std::pow(10.0, decimals);
    // Rounded before formatting, so that a value reaching 1024 through rounding can still move to
    // the next unit.
    double rounded = std::round(value * scale) / scale;
    if (rounded >= 1024.0 && unit < 5) {  // 1023.99 MB is shown as 1 GB
        rounded = 1;
        ++unit;
    }
    return trimmedNumber(rounded, decimals) + " " + units[unit];
}

HostFacts currentHostFacts() {
    HostFacts f;
    struct utsname u {};
    if (uname(&u) == 0) {
        f.osVersion = u.release;
        f.architecture = u.machine;
    }
    f.brandString = procField("/proc/cpuinfo", "model name");
    // /proc/cpuinfo varies by architecture: x86 kernels write "model name", while some ARM kernels
    // write "Hardware".
    if (!f.brandString) f.brandString = procField("/proc/cpuinfo", "Hardware");
    f.modelName = firstLine("/proc/device-tree/model");
    // Machines without a device tree, such as ordinary PCs, usually give their product name
    // through DMI.
    if (!f.modelName) f.modelName = firstLine("/sys/devices/virtual/dmi/id/product_name");
    f.activeProcessors = sysconf(_SC_NPROCESSORS_ONLN);
    f.processors = sysconf(_SC_NPROCESSORS_CONF);
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGESIZE);
    // sysconf returns -1 on failure, so both values must be positive before the cast. Widening
    // each factor first keeps the product from overflowing a 32-bit long.
    if (pages > 0 && pageSize > 0) f.physicalMemory = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
    f.translated = false;  // no translation layer on Linux
    return f;
}

std::string summary(const HostFacts& f) {
    std::string s = "Linux " + f.osVersion;
    s += ", arch=" + f.architecture;
    s += ", chip=" + chipName(f.brandString, f.modelName);
    // Online processors come first, then configured ones: "6/8" means two are offline.
    s += ", cores=" + std::to_string(f.activeProcessors) + "/" + std::to_string(f.processors);
    s += ", mem=" + formatMemoryBytes(f.physicalMemory);
    s += std::string(", rosetta=") + (f.translated ? "true" : "false");
    return s;
}

std::string summary() { return summary(currentHostFacts()); }

void logOnce(const AppLogger& logger) { SystemInfoReporter::shared().logIfNeeded(logger); }

std::optional<std::uint64_t> currentResidentMemoryBytes() {
    std::ifstream in("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    // The first two fields of statm are total and resident size, counted in pages: 2560 resident
    // pages of 4096 bytes make 10485760 bytes.
    if (!(in >> size >> resident)) return std::nullopt;
    long pageSize = sysconf(_SC_PAGESIZE);
    if (pageSize <= 0) return std::nullopt;
    return resident * static_cast<std::uint64_t>(pageSize);
}

// VmHWM is the kernel's high-water mark of resident memory, so it does not fall when memory is
// released.
std::optional<std::uint64_t> peakResidentMemoryBytes() { return statusKilobytes("VmHWM"); }

}  // namespace zuruduve::SystemInfo
